/*
 * Builds the adapter's command requests into a caller's buffer and reads its answers straight from
 * the receive buffer, with no I/O of its own. Each answer decoder is bounded by the number of
 * bytes received, so bytes left over from an earlier frame are not read as part of this one.
 */
#include "driver/adapter_frames.hpp"

#include <algorithm>
#include <cstring>

namespace qorvex {

// The length includes the id byte, so a length of 3 writes the id followed by two payload bytes.
bool encodeBusRequest(uint8_t id, const uint8_t* payload, uint32_t length, uint8_t* out) {
    if (length < 1 || length > kMaxBusFrame) return false;
    out[0] = id;
    if (payload != nullptr) {
        std::memcpy(out + 1, payload, length - 1);
    } else {
        std::memset(out + 1, 0, length - 1);
    }
    return true;
}

bool busAnswerPasses(uint8_t id, const uint8_t* answer) {
    if (answer[0] == id && answer[1] == 1) return true;
    // A discovery answer passes on a first byte of 1, whatever id was asked for.
    return answer[0] == 1;
}

uint8_t genericAdapterWait(int32_t timeoutMs) {
    // Three is taken off the host's wait and the result is kept to one byte: 500 gives 497 & 0xFF
    // = 241. Any wait under 3 gives 3.
    return timeoutMs >= 3 ? static_cast<uint8_t>((timeoutMs - 3) & 0xFF) : uint8_t{3};
}

int32_t encodeGenericRequest(uint16_t targetId, const uint8_t* data, int32_t length,
                             int32_t timeoutMs, uint8_t* out) {
    if (length < 0 || length > kMaxCanData || (length > 0 && data == nullptr)) return -1;
    out[0] = BUS_FRAME_GENERIC_FRAME;
    out[1] = static_cast<uint8_t>(length);
    out[2] = genericAdapterWait(timeoutMs);
    // The target id goes little-endian into bytes 3 and 4, and the data follows at kGenericHeader.
    putLe16(out + 3, targetId);
    if (length > 0) std::memcpy(out + kGenericHeader, data, static_cast<size_t>(length));
    return kGenericHeader + length;
}

std::optional<GenericAnswer> decodeGenericAnswer(const uint8_t* answer, int32_t received) {
    if (received < 2 || received > kGenericAnswerMax) return std::nullopt;
    if (answer[0] != BUS_FRAME_GENERIC_FRAME || answer[1] != 1) return std::nullopt;
    // The data size is capped at kMaxCanData, so a received count of 66 gives 64 bytes.
    return GenericAnswer{answer + 2, std::min(received - 2, kMaxCanData)};
}

version_ut decodeVersionAnswer(const uint8_t* answer, int32_t received) {
    const auto byteAt = [&](int32_t at) { return at < received ? answer[at] : uint8_t{0}; };
    return makeVersion(static_cast<char>(byteAt(2)), byteAt(3), byteAt(4), byteAt(5));
}

std::vector<uint16_t> decodePingAnswer(const uint8_t* answer, int32_t received) {
    std::vector<uint16_t> ids;
    const int32_t reached = std::min(received, kPingAnswerMax);
    // Ids sit in two-byte slots from byte 1. A received count of 7 reads the slots at 1, 3 and 5,
    // and reading stops at the first zero id.
    for (int32_t low = 1; low + 2 <= reached; low += 2) {
        const uint16_t id = getLe16(answer + low);
        if (id == 0) break;
        ids.push_back(id);
    }
    return ids;
}

}  // namespace qorvex
