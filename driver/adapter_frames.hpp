#pragma once
// The adapter's command frames as bytes: requests built into a caller's buffer and
// answers read from the receive buffer as it stands. No I/O; Kestrix sends and waits.

#include <cstdint>
#include <optional>
#include <vector>

#include <qorvex/driver/kestrix_types.hpp>

#include "driver/bytes.hpp"

namespace qorvex {

// A plain command request is 1..kMaxBusFrame bytes: the command id, then its payload.
constexpr uint32_t kMaxBusFrame = 128;
// Data bytes of one CAN-FD frame.
constexpr int32_t kMaxCanData = 64;
// Generic frame request: id, data length, adapter wait, target id (LE16), data.
constexpr int32_t kGenericHeader = 5;
// Generic frame answer: id, status, then the drive's data.
constexpr int32_t kGenericAnswerMax = 2 + kMaxCanData;
// Discovery answer: one byte, then up to this many LE16 ids ending at the first 0.
constexpr int kPingSlots = 16;
constexpr int32_t kPingAnswerMax = 1 + 2 * kPingSlots;

// A version from its four wire bytes, lowest first.
constexpr version_ut makeVersion(char tag, uint8_t revision, uint8_t minor, uint8_t major) {
    // Built from the bytes so that the value does not depend on union punning.
    const uint8_t bytes[4] = {static_cast<uint8_t>(tag), revision, minor, major};
    version_ut v{};
    v.i = getLe32(bytes);
    return v;
}

// The oldest adapter firmware the library works with: 2.2.0.
// Not constexpr: clang does not let a constant expression choose the union member to write.
inline const version_ut kOldestAdapterFirmware = makeVersion('r', 0, 2, 2);

// Writes a plain command request into `out` (room for `length` bytes): `id`, then the
// first `length - 1` bytes of `payload`, or zeros where it is null. False, and nothing
// written, for a length outside 1..kMaxBusFrame.
bool encodeBusRequest(uint8_t id, const uint8_t* payload, uint32_t length, uint8_t* out);

// Whether the answer to command `id` passes, from the first two bytes of the receive
// buffer as they stand: the id and status 1, or a first byte of 1 (the discovery answer
// has no status byte).
bool busAnswerPasses(uint8_t id, const uint8_t* answer);

// The adapter's own wait for the drive, in ms: a little less than the host waits for
// the adapter; the byte keeps only the low 8 bits (500 ms gives 241).
uint8_t genericAdapterWait(int32_t timeoutMs);

// Writes a generic frame request for `targetId` into `out` (room for kGenericHeader +
// length bytes) and returns its length; -1, and nothing written, for a length outside
// 0..kMaxCanData or data missing for a length above 0.
int32_t encodeGenericRequest(uint16_t targetId, const uint8_t* data, int32_t length,
                             int32_t timeoutMs, uint8_t* out);

// The drive's data inside a generic frame answer of `received` bytes.
struct GenericAnswer {
    const uint8_t* data;
    int32_t size;
};
// Empty for an answer shorter than 2 or longer than kGenericAnswerMax bytes, for
// another command's id, and for a status other than 1.
std::optional<GenericAnswer> decodeGenericAnswer(const uint8_t* answer, int32_t received);

// The firmware version in a rate answer of `received` bytes (id, status, then the
// version's bytes). Bytes the answer did not reach count as 0: behind a short answer
// the buffer may hold a link's CRC trailer, which must not pass for a version.
version_ut decodeVersionAnswer(const uint8_t* answer, int32_t received);

// The drive ids in a discovery answer of `received` bytes, up to the first 0 id or
// the first slot the answer did not reach.
std::vector<uint16_t> decodePingAnswer(const uint8_t* answer, int32_t received);

}  // namespace qorvex
