#pragma once
// The one CRC-32/MPEG-2 of the library (polynomial 0x04C11DB7, initial value
// 0xFFFFFFFF, no reflection, no final XOR): the link trailer (crc.hpp) and the
// bootloader's page CRC (CalcCRC) are the same sum.

#include <cstddef>
#include <cstdint>

namespace qorvex {

// 0xFFFFFFFF for no bytes; `data` may then be null.
uint32_t crc32Mpeg2(const uint8_t* data, std::size_t length);

}  // namespace qorvex
