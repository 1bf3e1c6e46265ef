#pragma once
// A software stand-in for the Kestrix adapter and the Tornel drives on its CAN-FD bus.
//
// `Simulator` is the device model: it takes one complete request frame (as the host
// wrote it, without any link trailer) and produces the adapter's answer. It does no
// I/O; `PtyLink` (sim/pty_link.hpp) serves it on a pseudo-terminal. Every public
// operation takes the model's mutex, so tests may inspect and change it while a link
// thread is serving the host.
//
// Adapter behaviour chosen where the host protocol leaves it open:
// - A generic frame to a drive that does not answer (none with that id, wrong data
//   rate, switched off, or told to stay silent) is answered 4, 0 at once
//   (MissingDrive::FailNow, the default). The host waits its whole timeout either way,
//   since it waits for 66 bytes; an immediate failure cannot arrive after the host has
//   given up and be taken for the start of the next answer, as a failure sent when the
//   wait byte runs out (3 ms before the host's timeout) can on a loaded machine.
//   FailAfterWait sends it when the wait byte has run out, as a real adapter would;
//   Silent sends nothing.
// - A drive's answer is reported as 4, 1 and 64 data bytes (the drive's frame padded
//   with zeros), so a host waiting for 66 bytes returns as soon as it is complete.
// - The drive-add command ignores an id that is already listed (it still acknowledges),
//   and refuses (3, 0) a seventeenth id.
// - A rate other than 1, 2, 5 or 8 is refused: 2, 0 and the firmware version.
// - An update frame while the update loop is not running (never begun, or forgotten by
//   an adapter restart) gets no answer. In the loop, an update frame is as long as the
//   adapter's list says; each record goes to the drive whose id it holds, and the answer
//   keeps the records' order. On a link, a frame with fewer whole records is taken once
//   the line has been quiet for 2 ms (the host's list may lag behind the adapter's).
// - Bytes that cannot start a request are dropped until the line has been idle for a
//   few milliseconds; a request left incomplete for 500 ms is dropped too.
// - After a restart (BUS_FRAME_RESET, or the AdapterReset fault) the adapter is at
//   1 Mbps with an empty update list and its update loop stopped. It takes kRestartTime
//   to come back, counted from when its acknowledgement left (or from the fault):
//   requests that arrive before then are ignored, as a restarting adapter would miss
//   them (a link reports the moment through answerLeft; without one there is no pause).
// - One request at a time, in order, as the real adapter serves them: a link hands the
//   next request over only once the answer to the one before has left, so an answer
//   that is late holds back every answer behind it. Each answer leaves a link latency
//   (AdapterConfig::latencyMin..latencyMax, drawn per exchange) after the adapter took
//   its request, plus any delay below.
//
// Drive behaviour:
// - The running firmware answers at its own data rate only; the bootloader at 1 Mbps
//   only. Discovery lists the drives whose firmware runs at the adapter's rate (not
//   those waiting in their bootloader), in the order they were added.
// - Register frames (0x40 write, 0x41 read) are answered in the request's layout; a
//   write stores the values and echoes them. Writing 1 to applyCanConfig moves the
//   drive to its canId/canBaudrate registers after the answer; performReset restarts
//   the firmware; setZeroPosition zeroes the position; other command registers are
//   recorded and read back as 0.
// - The reset request 0x13, 0x00 is answered 0x13, 0x00 by the running firmware, which
//   then restarts into its bootloader on the bootloaderAfterResets-th such request.
//   The bootloader answers "OK\0" to a correct sequence and "ER\0" to anything out of
//   order, to a wrong start address and to a write whose CRC does not match the page.
// - Update records move the drive only while it is enabled (controlWord 39) and in a
//   position or velocity mode (controlMode register): the position steps toward the
//   position target by positionStep per update, the velocity toward the velocity
//   target by velocityStep; bit 15 of the status word says the target is reached.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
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

    uint32_t value() const;     // little-endian view of the four bytes
    std::string text() const;   // "2.4.0", or "2.4.0.a" for a tag other than r/R
    bool operator==(const Version& o) const { return value() == o.value(); }
};
Version makeVersion(uint8_t major, uint8_t minor, uint8_t revision, char tag = 'r');
// Accepts "MAJOR.MINOR.REVISION" with an optional ".TAG" character.
std::optional<Version> parseVersion(const std::string& text);

enum class DriveMode { Application, Bootloader };

struct DriveConfig {
    uint16_t canId = 10;
    int rateMbps = 1;                               // data rate of the running firmware
    Version firmwareVersion = makeVersion(2, 4, 0);
    std::optional<Version> versionAfterUpdate;      // firmwareVersion once a new image boots
    bool startInBootloader = false;                 // caught waiting after power-on
    unsigned bootloaderAfterResets = 1;             // the n-th reset request restarts it; 0 never
    bool present = true;                            // false: switched off, answers nothing
    float positionStep = 0.05f;                     // position change per update cycle
    float velocityStep = 0.5f;                      // velocity change per update cycle
    float temperature = 31.0f;
};

// What the adapter does about a generic frame whose drive gives no answer.
enum class MissingDrive { FailAfterWait, FailNow, Silent };

struct AdapterConfig {
    Version firmwareVersion = makeVersion(2, 3, 0);
    std::string serial = "KX0001";
    int rateMbps = 1;                               // data rate after power-on and restart
    MissingDrive missingDrive = MissingDrive::FailNow;
    bool busTimeModel = false;                      // delay generic answers by CAN-FD bus time
    // Link latency of one exchange (USB scheduling both ways and the adapter's own work),
    // drawn evenly from this range for every answer; 0 by default.
    std::chrono::microseconds latencyMin{0};
    std::chrono::microseconds latencyMax{0};
    uint32_t latencySeed = 1;                       // the draws repeat from run to run
};

// How long a restarting adapter ignores requests.
constexpr std::chrono::milliseconds kRestartTime{5};

// Steps of the bootloader protocol, told apart by a generic frame's data.
enum class BootStep { Reset, Init, PageProg, Data, Write, Boot, Other };
// Classifies generic-frame data: 0x13 0x00 reset; 5-byte 0xA1/0xA2/0xA4/0xA3 commands;
// any 64-byte frame is data.
BootStep classifyBootStep(const uint8_t* data, size_t length);

// Which requests a fault applies to.
struct Match {
    enum class Kind { AnyRequest, Command, BootStep, GenericIndex, RequestIndex };
    Kind kind = Kind::AnyRequest;
    uint8_t command = 0;                            // Kind::Command
    BootStep step = BootStep::Other;                // Kind::BootStep
    int page = -1;                                  // BootStep Data/Write: page index, -1 any
    int frame = -1;                                 // BootStep Data: frame 0..31 in the page, -1 any
    uint64_t index = 0;                             // GenericIndex/RequestIndex: n-th, from 1
    int canId = -1;                                 // generic frames only: target id, -1 any

    static Match any();
    static Match onCommand(uint8_t command);
    static Match onBootStep(BootStep step, int page = -1, int frame = -1);
    static Match onGeneric(uint64_t n);             // the n-th generic frame received
    static Match onRequest(uint64_t n);             // the n-th request of any kind
    Match& to(uint16_t id) { canId = id; return *this; }
};

enum class FaultKind {
    NoAnswer,       // the adapter sends nothing
    DriveSilent,    // generic frames: the drive does not answer (MissingDrive applies)
    Delay,          // answer held back by `value` ms
    Late,           // answer leaves `value` ms after the host stopped waiting for it: the
                    // host's timeout as the wait byte gives it (wait + 3 ms) for generic
                    // frames, the command's timeout for the others; counted from the
                    // request's arrival, link latency included
    Corrupt,        // byte `value` of the answer on the wire is inverted
    Truncate,       // only the first `value` bytes of the answer on the wire are sent
    Extra,          // `value` extra bytes follow the answer
    Garbage,        // `value` bytes of garbage precede the answer
    AdapterReset,   // the adapter restarts instead of answering (forgets rate, list, loop)
    Disconnect,     // the device disappears: the link closes its end, the host sees EIO
    PowerCycle,     // the target drive (or the `canId` of the match) is power-cycled
                    // before the request is handled: it starts in its bootloader
};

struct Fault {
    Match match;
    FaultKind kind = FaultKind::NoAnswer;
    uint32_t value = 0;
    int times = 1;          // matches acted upon; negative: every match
    unsigned skip = 0;      // matches passed over before the first one acted upon
};

// Text form used by the kestrix-sim program, MATCH/ACTION[/COUNT...]:
//   MATCH:  any | cmd:N | cmd:NAME (ping rate add generic begin end update reset)
//           | step:reset|init|pageprog|boot | step:data[:PAGE[:FRAME]] | step:write[:PAGE]
//           | generic:N | request:N, optionally followed by @CANID
//   ACTION: noanswer | drive-silent | delay:MS | late[:MS] | corrupt:INDEX | truncate:N
//           | extra:N | garbage:N | adapter-reset | disconnect | power-cycle
//   COUNT:  once (default) | always | N (times) | skip:N, several may follow
// e.g. "step:data:7:17/noanswer", "step:init@11/power-cycle/skip:5", "cmd:update/noanswer/always".
std::optional<Fault> parseFault(const std::string& text, std::string* error = nullptr);

// One answer and what the link must do with it.
struct Reply {
    Bytes bytes;                                    // empty: nothing is sent
    // The answer leaves this long after the adapter took the request (its arrival, when
    // the adapter was idle): link latency, delays, bus time.
    std::chrono::microseconds delay{0};
    // ... and not before this long after the request arrived (the Late fault).
    std::chrono::microseconds notBefore{0};
    // Wire faults, applied after the link framing so a CRC trailer does not hide them.
    std::optional<size_t> corruptAt;
    std::optional<size_t> truncateTo;
    size_t extraBytes = 0;
    size_t garbageBytes = 0;
    bool disconnect = false;                        // close the link instead of answering
};

enum class Framing { Bare, Crc };

// The bytes to put on the wire for `reply`: the answer, its CRC trailer with
// Framing::Crc, then the wire faults. Empty when nothing is to be sent.
Bytes toWire(const Reply& reply, Framing framing);

// How long the request at the head of a receive buffer is.
struct FrameSize {
    enum class Status { NeedMore, Complete, Invalid };
    Status status = Status::NeedMore;
    size_t length = 0;                              // Complete: request length
};

struct RequestRecord {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;       // when its last byte arrived
    // When its answer left, or the adapter was done with it without one (as the link
    // reported it; unset without a link, or while it is still being answered).
    std::optional<std::chrono::steady_clock::time_point> answeredAt;
    bool ignored = false;                           // arrived while the adapter restarted
};

struct RegisterAccess {
    uint16_t reg = 0;
    Bytes value;                                    // writes: the bytes written; reads: empty
};

// Snapshot of one drive, for tests and the report.
struct DriveInfo {
    DriveConfig config;                             // as added; canId/rateMbps as configured
    uint16_t canId = 0;                             // current (applyCanConfig may change it)
    int rateMbps = 0;                               // current firmware data rate
    DriveMode mode = DriveMode::Application;
    bool present = true;
    unsigned resetRequests = 0;                     // reset requests received
    unsigned bootloaderEntries = 0;
    unsigned initsAnswered = 0;
    unsigned pagesWritten = 0;                      // pages accepted in the current upload
    unsigned pagesRefused = 0;                      // write commands refused (CRC or order)
    unsigned boots = 0;                             // boot commands accepted
    bool imageVerified = false;                     // every page accepted in order and booted
    Bytes image;                                    // pages accepted in the current upload
    uint64_t updatesAnswered = 0;
    Bytes lastCommandRecord;                        // last 36-byte update record for it
};

class Simulator {
public:
    explicit Simulator(AdapterConfig config = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Drives. addDrive throws std::invalid_argument for an id already in use.
    void addDrive(const DriveConfig& config);
    void setDrivePresent(uint16_t canId, bool present);
    void powerCycle(uint16_t canId);                // restarts into the bootloader
    bool hasDrive(uint16_t canId) const;
    std::vector<uint16_t> driveIds() const;
    DriveInfo driveInfo(uint16_t canId) const;      // throws std::out_of_range if unknown
    DriveMode driveMode(uint16_t canId) const;
    Bytes image(uint16_t canId) const;
    bool imageVerified(uint16_t canId) const;

    // Register store of a drive (raw little-endian bytes, sized by registerSize).
    Bytes registerBytes(uint16_t canId, uint16_t reg) const;
    void setRegisterBytes(uint16_t canId, uint16_t reg, const Bytes& value);
    template <class T>
    T registerValue(uint16_t canId, uint16_t reg) const {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        Bytes b = registerBytes(canId, reg);
        T v{};
        std::memcpy(&v, b.data(), b.size() < sizeof v ? b.size() : sizeof v);
        return v;
    }
    template <class T>
    void setRegister(uint16_t canId, uint16_t reg, T value) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        Bytes b(registerSize(reg), 0);
        std::memcpy(b.data(), &value, b.size() < sizeof value ? b.size() : sizeof value);
        setRegisterBytes(canId, reg, b);
    }
    // Register writes and reads received, in frame order (fields in frame order).
    std::vector<RegisterAccess> registerWrites(uint16_t canId) const;
    std::vector<RegisterAccess> registerReads(uint16_t canId) const;

    // Adapter state.
    int rateMbps() const;
    std::vector<uint16_t> updateList() const;
    bool inUpdateLoop() const;
    Version firmwareVersion() const;
    std::string serial() const;
    uint64_t updateCount() const;                   // update frames answered
    // With the bus-time model on: what the answers to generic frames were held back by
    // (each frame's and its answer's CAN-FD time, in whole microseconds), added up.
    // Reported as bus_us.
    double modelledBusMicros() const;
    void setBusTimeModel(bool on);
    void setMissingDrive(MissingDrive policy);
    void setSilent(bool silent);                    // true: answer nothing at all

    // Faults, checked in the order added; several may act on one request.
    void addFault(const Fault& fault);
    void clearFaults();

    // The link asks how long the request at the head of its buffer is; depends on the
    // update list for update frames.
    FrameSize frameSize(const uint8_t* data, size_t available) const;
    // Handles one complete request, which arrived at `arrivedAt`, and returns the answer.
    Reply handle(const uint8_t* frame, size_t length, std::chrono::steady_clock::time_point arrivedAt);
    // ... arriving now.
    Reply handle(const uint8_t* frame, size_t length);
    Reply handle(const Bytes& frame) { return handle(frame.data(), frame.size()); }
    // The link has put the last byte of the answer to the latest request on the wire
    // (or has nothing to send for it) at `at`: recorded with the request, and the start
    // of the pause after a restart.
    void answerLeft(std::chrono::steady_clock::time_point at);

    // Every request received (most recent 100000 kept), and totals (ignored ones not
    // counted).
    std::vector<RequestRecord> requests() const;
    std::vector<Bytes> requestsWithCommand(uint8_t command) const;
    uint64_t requestCount() const;
    uint64_t genericCount() const;

    // True from a restart until its pause (kRestartTime after the acknowledgement left)
    // is over: requests arriving now would be ignored.
    bool restarting() const;

    // Waits until `pred` holds, re-checking after every handled request or state
    // change (the end of a restart's pause is one); false when `timeout` passed first.
    // `pred` may call this object.
    bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
    // Wakes waiters (the link calls it after it has written an answer).
    void notify();

    // Final state as "key=value" lines: one "adapter ..." line and one "drive ..." line
    // per drive (see report()).
    std::string report() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// CAN-FD time on the wire, in microseconds, of one frame with `dataLength` data bytes
// (padded to the next CAN-FD size), an 11-bit id, arbitration at 1 Mbit/s and the data
// phase at `dataRateMbps`, stuff bits counted from the actual bits.
double canFdFrameMicros(uint16_t canId, const uint8_t* data, size_t dataLength, int dataRateMbps);

}  // namespace ksim
