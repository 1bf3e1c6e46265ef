#pragma once
// The adapter's small value types: its command frame ids, CAN-FD data rates, mode and
// firmware version. Kept apart from kestrix.hpp (threads, semaphores, transports) so
// that a command line or a protocol codec can name them without the adapter class.

#include <cstdint>
#include <string>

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

enum KestrixMode_E : int32_t {
    CONFIG = 0,  // commands, discovery and register access
    UPDATE = 1,  // the update loop runs
};

// The CAN ids a drive can be given; a discovery answer beyond them means two drives
// answered at once.
constexpr uint16_t kLowestDriveId = 10;
constexpr uint16_t kHighestDriveId = 2000;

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

}  // namespace qorvex
