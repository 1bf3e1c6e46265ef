#pragma once
// The adapter's and the drives' protocol as the simulator reads it: command ids, the
// registers the model gives a meaning to, register sizes, the CRC, firmware versions,
// the bootloader's steps and CAN-FD bus time. Pure functions, no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksim {

using Bytes = std::vector<uint8_t>;

// First byte of every request and of its answer.
enum Command : uint8_t {
    CMD_PING = 1,
    CMD_RATE = 2,
    CMD_ADD = 3,
    CMD_GENERIC = 4,
    CMD_BEGIN = 6,
    CMD_END = 7,
    CMD_UPDATE = 8,
    CMD_RESET = 9,
};

// Register ids the model gives a meaning to (the full size table is in registerSize).
namespace reg {
constexpr uint16_t canId = 0x001;
constexpr uint16_t canBaudrate = 0x002;
constexpr uint16_t canWatchdog = 0x003;
constexpr uint16_t canTermination = 0x004;
constexpr uint16_t reg0023 = 0x023;  // output encoder velocity
constexpr uint16_t reg0024 = 0x024;  // output encoder position
constexpr uint16_t velocity = 0x062;
constexpr uint16_t position = 0x063;
constexpr uint16_t torque = 0x064;
constexpr uint16_t saveToFlash = 0x080;
constexpr uint16_t performReset = 0x088;
constexpr uint16_t setZeroPosition = 0x08C;
constexpr uint16_t applyCanConfig = 0x08D;
constexpr uint16_t controlMode = 0x140;
constexpr uint16_t controlWord = 0x142;
constexpr uint16_t firmwareVersion = 0x802;
constexpr uint16_t statusWord = 0x805;
constexpr uint16_t temperature = 0x807;
}  // namespace reg

// Value size of a drive register in bytes; 0 for ids without a value type.
uint16_t registerSize(uint16_t id);

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final
// XOR): the page check of the bootloader and the trailer of the UART framing.
uint32_t crc32Mpeg2(const uint8_t* data, size_t length);

// A firmware version as it travels: tag character, revision, minor, major.
struct Version {
    uint8_t tag = 'r';
    uint8_t revision = 0;
    uint8_t minor = 0;
    uint8_t major = 0;

    uint32_t value() const;    // little-endian view of the four bytes
    std::string text() const;  // "2.4.0", or "2.4.0.a" for a tag other than r/R
    bool operator==(const Version& o) const { return value() == o.value(); }
};
Version makeVersion(uint8_t major, uint8_t minor, uint8_t revision, char tag = 'r');
// Accepts "MAJOR.MINOR.REVISION" with an optional ".TAG" character.
std::optional<Version> parseVersion(const std::string& text);

// Steps of the bootloader protocol, told apart by a generic frame's data.
enum class BootStep { Reset, Init, PageProg, Data, Write, Boot, Other };
// Classifies generic-frame data: 0x13 0x00 reset; 5-byte 0xA1/0xA2/0xA4/0xA3 commands;
// any 64-byte frame is data.
BootStep classifyBootStep(const uint8_t* data, size_t length);

// CAN-FD time on the wire, in microseconds, of one frame with `dataLength` data bytes
// (padded to the next CAN-FD size), an 11-bit id, arbitration at 1 Mbit/s and the data
// phase at `dataRateMbps`, stuff bits counted from the actual bits.
double canFdFrameMicros(uint16_t canId, const uint8_t* data, size_t dataLength, int dataRateMbps);

}  // namespace ksim
