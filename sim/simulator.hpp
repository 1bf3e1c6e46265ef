#pragma once
// A software stand-in for the Kestrix adapter and the Tornel drives on its CAN-FD bus.
//
// `Simulator` is the device model: it takes one complete request frame (as the host
// wrote it, without any link trailer) and produces the adapter's answer. It does no
// I/O; a link serves it: `PtyLink` (sim/pty_link.hpp) on a pseudo-terminal, `SpiLink`
// (sim/spi_link.hpp) as the SPI side, `DirectLink` (sim/direct_link.hpp) in-process with
// modelled time. Every public operation takes the model's mutex, so tests may inspect
// and change it while a link thread is serving the host.
//
// The simulator encodes and decodes the protocol with its own code (sim/protocol.hpp,
// sim/wire.hpp), never the library's: it is a second, independent reading of the
// protocol, so a misreading in the library is not mirrored by the simulator.
//
// The protocol constants are in sim/protocol.hpp, the fault language in sim/faults.hpp
// and the wire form of an answer in sim/wire.hpp; this header is the model.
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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/faults.hpp"
#include "sim/protocol.hpp"
#include "sim/wire.hpp"

namespace ksim {

enum class DriveMode { Application, Bootloader };

struct DriveConfig {
    uint16_t canId = 10;
    int rateMbps = 1;  // data rate of the running firmware
    Version firmwareVersion = makeVersion(2, 4, 0);
    std::optional<Version> versionAfterUpdate;  // firmwareVersion once a new image boots
    bool startInBootloader = false;             // caught waiting after power-on
    unsigned bootloaderAfterResets = 1;         // the n-th reset request restarts it; 0 never
    bool present = true;                        // false: switched off, answers nothing
    float positionStep = 0.05f;                 // position change per update cycle
    float velocityStep = 0.5f;                  // velocity change per update cycle
    float temperature = 31.0f;
};

// What the adapter does about a generic frame whose drive gives no answer.
enum class MissingDrive { FailAfterWait, FailNow, Silent };

struct AdapterConfig {
    Version firmwareVersion = makeVersion(2, 3, 0);
    std::string serial = "KX0001";
    int rateMbps = 1;  // data rate after power-on and restart
    MissingDrive missingDrive = MissingDrive::FailNow;
    bool busTimeModel = false;  // delay generic answers by CAN-FD bus time
    // Link latency of one exchange (USB scheduling both ways and the adapter's own work),
    // drawn evenly from this range for every answer; 0 by default.
    std::chrono::microseconds latencyMin{0};
    std::chrono::microseconds latencyMax{0};
    uint32_t latencySeed = 1;  // the draws repeat from run to run
};

// How long a restarting adapter ignores requests.
constexpr std::chrono::milliseconds kRestartTime{5};

struct RequestRecord {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;  // when its last byte arrived
    // When its answer left, or the adapter was done with it without one (as the link
    // reported it; unset without a link, or while it is still being answered).
    std::optional<std::chrono::steady_clock::time_point> answeredAt;
    bool ignored = false;  // arrived while the adapter restarted
};

struct RegisterAccess {
    uint16_t reg = 0;
    Bytes value;  // writes: the bytes written; reads: empty
};

// Snapshot of one drive, for tests and the report.
struct DriveInfo {
    DriveConfig config;  // as added; canId/rateMbps as configured
    uint16_t canId = 0;  // current (applyCanConfig may change it)
    int rateMbps = 0;    // current firmware data rate
    DriveMode mode = DriveMode::Application;
    bool present = true;
    unsigned resetRequests = 0;  // reset requests received
    unsigned bootloaderEntries = 0;
    unsigned initsAnswered = 0;
    unsigned pagesWritten = 0;   // pages accepted in the current upload
    unsigned pagesRefused = 0;   // write commands refused (CRC or order)
    unsigned boots = 0;          // boot commands accepted
    bool imageVerified = false;  // every page accepted in order and booted
    Bytes image;                 // pages accepted in the current upload
    uint64_t updatesAnswered = 0;
    Bytes lastCommandRecord;  // last 36-byte update record for it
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
    void powerCycle(uint16_t canId);  // restarts into the bootloader
    bool hasDrive(uint16_t canId) const;
    std::vector<uint16_t> driveIds() const;
    DriveInfo driveInfo(uint16_t canId) const;  // throws std::out_of_range if unknown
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
    uint64_t updateCount() const;  // update frames answered
    // With the bus-time model on: what the answers to generic frames were held back by
    // (each frame's and its answer's CAN-FD time, in whole microseconds), added up.
    // Reported as bus_us.
    double modelledBusMicros() const;
    void setBusTimeModel(bool on);
    void setMissingDrive(MissingDrive policy);
    void setSilent(bool silent);  // true: answer nothing at all

    // Faults, checked in the order added; several may act on one request.
    void addFault(const Fault& fault);
    void clearFaults();

    // The link asks how long the request at the head of its buffer is; depends on the
    // update list for update frames.
    FrameSize frameSize(const uint8_t* data, size_t available) const;
    // Handles one complete request, which arrived at `arrivedAt`, and returns the answer.
    Reply handle(const uint8_t* frame, size_t length,
                 std::chrono::steady_clock::time_point arrivedAt);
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

}  // namespace ksim
