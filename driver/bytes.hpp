#pragma once
// Little-endian byte order of every multi-byte field on the adapter and drive links.
// Written byte by byte, so that the result does not depend on the host's order.

#include <cstdint>

namespace qorvex {

constexpr void putLe16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void putLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr uint16_t getLe16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

constexpr uint32_t getLe32(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

}  // namespace qorvex
