#pragma once
// The adapter's small value types: its command frame ids, CAN-FD data rates, mode and
// firmware version, and the rules every front-end shares about them (rate names, drive
// id bounds, which drive firmware is accepted). Kept apart from kestrix.hpp (threads,
// semaphores, transports) so that a command line or a protocol codec can name them
// without the adapter class.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvex {

// First byte of every adapter request, echoed by its answer.
enum BusFrameId_t : uint8_t {
    BUS_FRAME_PING_START = 1,
    BUS_FRAME_CONFIG_BAUDRATE = 2,
    BUS_FRAME_DRIVE_ADD = 3,
    BUS_FRAME_GENERIC_FRAME = 4,
    BUS_FRAME_BEGIN = 6,
    BUS_FRAME_END = 7,
    BUS_FRAME_UPDATE = 8,
    BUS_FRAME_RESET = 9,
};

// CAN-FD data rate in Mbps; one byte on the wire.
enum KestrixBaudrate_E : uint8_t {
    BAUD_1M = 1,
    BAUD_2M = 2,
    BAUD_5M = 5,
    BAUD_8M = 8,
};

// The four rates, slowest first.
inline constexpr KestrixBaudrate_E kBaudrates[] = {BAUD_1M, BAUD_2M, BAUD_5M, BAUD_8M};

// Rate names both ways. A name is "1M", "2M", "5M" or "8M", compared whole and
// case-sensitive ("1m" and "1M " are no names); anything else gives nullopt.
std::optional<KestrixBaudrate_E> baudrateFromName(std::string_view name);
// "8M" for BAUD_8M; a value that is no rate still reads as its number and "M", as the
// adapter log writes it.
std::string baudrateName(KestrixBaudrate_E rate);
// The rate of 1, 2, 5 or 8 Mbit/s; nullopt for any other number.
std::optional<KestrixBaudrate_E> baudrateFromMbps(long long mbps);
// The same from bit/s, as a drive's canBaudrate register holds it (8000000 -> BAUD_8M).
std::optional<KestrixBaudrate_E> baudrateFromBitsPerSecond(unsigned long long bits);

enum KestrixMode_E : int32_t {
    CONFIG = 0,  // commands, discovery and register access
    UPDATE = 1,  // the update loop runs
};

// A drive's CAN id lies from kLowestDriveId to kHighestDriveId; 0 ends the adapter's
// discovery list, and a discovered id above the range means two drives answered at once.
constexpr uint16_t kLowestDriveId = 1;
constexpr uint16_t kHighestDriveId = 2000;
// configTornelCan gives a drive a new id only from here up to kHighestDriveId.
constexpr uint16_t kLowestAssignedDriveId = 10;
// The largest 11-bit CAN identifier: the widest id a frame can be addressed to. The
// flasher's command line takes any id up to it.
constexpr uint16_t kHighestCanId = 2047;

constexpr bool isDriveId(long long id) { return id >= kLowestDriveId && id <= kHighestDriveId; }
constexpr bool isAssignableDriveId(long long id) {
    return id >= kLowestAssignedDriveId && id <= kHighestDriveId;
}

// A firmware version as it travels: tag, revision, minor, major. `i` reads the same
// four bytes as one little-endian number, so comparing `i` orders versions.
union version_ut {
    __extension__ struct {
        char tag;
        uint8_t revision;
        uint8_t minor;
        uint8_t major;
    };
    uint32_t i;
};
static_assert(sizeof(version_ut) == 4, "version_ut is four bytes on the wire");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "version_ut::i orders versions only on a little-endian host");

// "3.5.4"; a tag other than 'r'/'R' is appended: "2.2.0.d".
std::string getVersionString(const version_ut& version);

// What a drive's firmware version is to a library built for `compatible`
// (Kestrix::tornelCompatibleVersion): older by the whole number (tag included) is
// outdated; otherwise a greater major or minor is a future version (the revision plays
// no part). addTornel warns of both and lists the drive either way.
enum class DriveFirmware_E { COMPATIBLE, OUTDATED, FUTURE };
DriveFirmware_E classifyDriveFirmware(const version_ut& drive, const version_ut& compatible);

struct DriveFirmwareCheck {
    DriveFirmware_E kind = DriveFirmware_E::COMPATIBLE;
    // The library works with this firmware: it is not outdated.
    bool accepted = true;
    // Why the version is worth a remark, empty when it is not: "older than 2.4.0: update
    // it", "newer than this library knows (2.4): some features may not work".
    std::string remark;
};
DriveFirmwareCheck checkDriveFirmware(const version_ut& drive, const version_ut& compatible);

}  // namespace qorvex
