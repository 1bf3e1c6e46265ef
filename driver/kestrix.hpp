#pragma once
// The host object for one Kestrix adapter: its command frames, start-up on a
// transport, drive discovery, the drive list, drive commands and the update loop.

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/driver/kestrix_types.hpp>
#include <qorvex/driver/register.hpp>
#include <qorvex/driver/tornel.hpp>
#include <qorvex/transport/bus.hpp>
#include <qorvex/transport/owner_process.hpp>

namespace qorvex {

// Outcome marks appended to log lines: bold green "[OK]", bold red "[FAILED]".
extern const std::string statusOK;
extern const std::string statusFAIL;

// A stream buffer with no buffer: every write fails, so text sent to it is dropped.
class mystreambuf : public std::streambuf {};
extern mystreambuf nostreambuf;
extern std::ostream nocout;

// System clock in microseconds since its epoch.
int64_t getTimestamp();

// Pause of the SPI update loop per cycle for `driveCount` drives at `rate`, in
// microseconds (the adapter needs that long to pass the records over the CAN bus).
// 0 for a rate outside 1, 2, 5 and 8 Mbps.
uint32_t spiUpdatePauseUs(KestrixBaudrate_E rate, std::size_t driveCount);

// How far an adapter object's set-up got, for a caller that must say why it failed
// (openAdapter): the constructor fills it in as its steps run, and it stays valid when
// the constructor throws.
struct KestrixSetup {
    // The adapter answered the rate command; `firmware` is the version in its answer.
    bool rateAnswered = false;
    version_ut firmware{};
    // That version is older than the oldest the library works with (2.2.0).
    bool firmwareTooOld = false;
};

class Kestrix {
public:
    // Update-loop answer wait and frame limits.
    static constexpr int kMaxTornels = 16;
    static constexpr uint32_t kMinTransmitDelayUs = 20;
    // Thrown by the constructors when the adapter does not take the rate; a line that
    // says so is logged first.
    static constexpr const char* kBaudrateSetupFailedText = "Failed to set up Kestrix baudrate!";

    Kestrix(KestrixBaudrate_E rate, bool printVerbose, std::shared_ptr<Bus> bus);
    // The same, telling `setup` (when not null) how far the set-up got.
    Kestrix(KestrixBaudrate_E rate, bool printVerbose, std::shared_ptr<Bus> bus,
            KestrixSetup* setup);
    Kestrix(KestrixBaudrate_E rate, bool printVerbose, BusType_E busType, std::string device);

    // Registered by address in `instances` and in `reg`: never copied or moved.
    Kestrix(const Kestrix&) = delete;
    Kestrix& operator=(const Kestrix&) = delete;
    Kestrix(Kestrix&&) = delete;
    Kestrix& operator=(Kestrix&&) = delete;

    // --- adapter command frames ---------------------------------------------------
    bool sendBusFrame(BusFrameId_t id, uint32_t timeoutMs, const uint8_t* payload, uint32_t length,
                      uint32_t responseLength);
    bool sendGenericFDCanFrame(uint16_t targetId, int32_t length, const uint8_t* txBuffer,
                               uint8_t* rxBuffer, int32_t timeoutMs);
    bool configKestrixBaudrate(KestrixBaudrate_E rate, bool printVersionInfo);
    bool reset();
    std::string getVersion();
    uint64_t getDeviceId();
    KestrixBaudrate_E getCurrentBaudrate();
    void setVebose(bool verbose);

    // --- transport selection --------------------------------------------------------
    std::shared_ptr<Bus> makeBus(BusType_E busType, const std::string& device);
    virtual std::shared_ptr<Bus> createSpi();
    virtual std::shared_ptr<Bus> createUart();
    virtual std::shared_ptr<Bus> createUsb(std::string vendor, std::string model,
                                           std::vector<uint64_t> ids);
    // Virtual: the create* operations invite subclasses, and such an object may well
    // be owned through a pointer to this class. Declared after createUsb on purpose:
    // virtual slots follow declaration order, and createSpi, createUart and createUsb
    // keep the first three, as code built against the slot order expects.
    virtual ~Kestrix();
    bool inUpdateMode();

    // --- drive discovery ------------------------------------------------------------
    std::vector<uint16_t> ping();
    std::vector<uint16_t> ping(KestrixBaudrate_E baud);

    // --- drive list -----------------------------------------------------------------
    bool addTornel(uint16_t canId, bool printFailure = true);
    Tornel& getTornelFromList(uint16_t canId);
    void updateTornelState(Tornel& tornel);
    bool checkTornelForBaudrate(uint16_t canId);

    // --- update loop ----------------------------------------------------------------
    // begin() starts the loop threads: a transmitter and, on USB and UART, a receiver.
    // Each cycle packs every listed drive's command record and decodes every drive's
    // answer into its record. Threading rules while the loop runs:
    // - Another thread may call the drive records' setters and getters (targets, gains,
    //   limits, getState, ...): each Tornel locks itself for the moment it is packed,
    //   decoded or read, so each call sees or leaves a consistent record.
    // - The drive list is fixed: add drives before begin(); references from
    //   getTornelFromList stay valid until end().
    // - Nothing else of this object may be used concurrently except inUpdateMode,
    //   setTransmitDelayUs, getActualCommunicationFrequency, loopRunning, loopCycles,
    //   msgsSent and the stop flags (atomics). Discovery, the drive-list and drive commands refuse (one failure line,
    //   nothing sent); the raw adapter commands and `reg` must wait until end().
    // - Call begin(), end() and the destructor from one thread, never from a callback.
    // A missed answer, or an error thrown inside a loop thread (the transport's fatal
    // error, an exception from a callback), stops both threads with one log line; the
    // object stays in update mode until end() succeeds.
    bool begin();
    // Stops and joins the loop threads (always, even when the adapter has gone silent),
    // then asks the adapter to leave update mode. False outside update mode, and when the
    // adapter did not acknowledge (the threads are stopped anyway; call end() again).
    bool end();
    void setTransmitDelayUs(uint32_t delayUs);
    int32_t getActualCommunicationFrequency();
    // True while the loop threads go on: in update mode and not stopped by a missed
    // answer or an error (after which the object stays in update mode until end()).
    // Safe from any thread.
    bool loopRunning() const { return mode.load() == UPDATE && !shouldStopTransmitter.load(); }
    // Update frames sent since begin(). Safe from any thread.
    uint32_t loopCycles() const { return msgsSent.load(); }
    void transmit();
    void receive();
    void transmitNewStdFrame();
    void manageReceivedFrame();

    // --- drive configuration and control --------------------------------------------
    bool configTornelCan(uint16_t canId, uint16_t newId, KestrixBaudrate_E rate,
                         uint32_t watchdogMs, bool termination);
    bool configTornelSetCurrentLimit(uint16_t canId, float currentLimit);
    bool configTornelTorqueBandwidth(uint16_t canId, uint16_t bandwidth);
    bool controlTornelMode(uint16_t canId, TornelMode_E mode);
    bool controlTornelMode(Tornel& tornel, TornelMode_E mode);
    bool controlTornelEnable(uint16_t canId, bool enable);
    bool controlTornelEnable(Tornel& tornel, bool enable);
    bool setupTornelClearErrors(uint16_t canId);
    bool setupTornelClearWarnings(uint16_t canId);
    bool executeCommand(uint16_t canId, TornelReg_E command, const char* failureText,
                        const char* successText);
    bool configTornelSave(uint16_t canId);
    bool configTornelBlink(uint16_t canId);
    bool controlTornelSetEncoderZero(uint16_t canId);
    bool controlTornelSetEncoderZero(Tornel& tornel);
    bool setupTornelCalibration(uint16_t canId);
    bool setupTornelCalibrationOutput(uint16_t canId);
    bool setupTornelTestOutputEncoder(uint16_t canId);
    bool setupTornelTestMainEncoder(uint16_t canId);
    bool setupTornelPerformReset(uint16_t canId);

    // --- extended diagnostics -------------------------------------------------------
    bool setupTornelDiagnosticExtended(uint16_t canId);

    // The adapter log: std::cout behind "[KESTRIX] " when verbose, else nocout.
    // Callers end each line with std::endl (line break and flush).
    std::ostream& log();

    // Every adapter object that finished construction and is not yet destroyed.
    static std::vector<Kestrix*> instances;

    // Data members are public so that applications reach the drive records and the
    // loop state directly. Loop-shared ones are noted with their writers.
    std::vector<Tornel> tornels;
    std::shared_ptr<Register> reg;
    version_ut kestrixCompatibleVersion;
    version_ut tornelCompatibleVersion;
    std::thread receiverThread;
    std::thread transmitterThread;
    // Hand-over of the one outstanding update frame: the transmitter posts
    // `transmitted`, the receiver posts `received`. Initialised by begin().
    sem_t transmitted;
    sem_t received;
    bool printVerbose;
    // Written by begin()/end() on the caller's thread, read from any thread.
    std::atomic<KestrixMode_E> mode;
    std::shared_ptr<Bus> bus;
    // Set by end() and by the receiver when it stops; read by both loop threads.
    std::atomic<bool> shouldStopReceiver;
    std::atomic<bool> shouldStopTransmitter;
    KestrixBaudrate_E baud;
    // Written by the transmitter thread only; read by anyone to follow the loop.
    std::atomic<uint32_t> msgsSent;
    // Written by the transmitter thread, read by the caller's thread.
    std::atomic<float> actualCommunicationFrequency;
    // Written by the caller's thread, read by the transmitter thread.
    std::atomic<uint32_t> transmitDelayUs;

private:
    // configKestrixBaudrate, noting in `setup` (when not null) what the adapter answered.
    bool setRate(KestrixBaudrate_E rate, bool printVersionInfo, KestrixSetup* setup);
    // Stops and joins the loop threads and releases the semaphores, if begin() made them.
    // True when an update frame went out whose answer no one read.
    bool stopLoopThreads();
    // Ends both loop threads from inside one of them, as a missed answer does.
    void stopLoopFromThread();
    void transmitCycles();
    void receiveAnswers();

    // True from the semaphores' sem_init in begin() until their sem_destroy in end(),
    // so they are never posted uninitialised nor initialised twice. Caller's thread only.
    bool loopSemaphoresReady = false;
    // Update answers the receiver has read or given up on since begin(). Written by the
    // receiver; end() reads it after the join to find an answer still on the line.
    uint32_t answersTaken = 0;
    // The process that made the object. In a child of fork() the destructor sends no
    // end request and joins no loop thread (abandonInheritedLoop).
    const OwnerProcess owner_;
    // Lets go of the loop threads' handles in a child of fork(), where the threads
    // themselves do not exist.
    void abandonInheritedLoop();
};

// What the front-ends do with one drive, built on the operations above.

// How often addTornelRetrying tries. Each failed drive-add counts as a failed exchange
// for the transport's fatal-error rule, so it stays below that run.
constexpr int kDriveAddAttempts = 4;
static_assert(kDriveAddAttempts <= static_cast<int>(Bus::kMaxConsecutiveErrors),
              "the retries alone must not make the transport's error run fatal");

// addTornel, tried up to kDriveAddAttempts times: the adapter has only 2 ms to
// acknowledge a drive-add, which a busy host can miss though the adapter took the drive
// (it keeps an id once however often it is added; the exchange after a missed answer
// puts the line back in step). Only the last failed drive-add exchange is reported, and
// only with `printFailure`; every other line is addTornel's own. No retry in update mode
// or once the list is full, where another try cannot succeed.
bool addTornelRetrying(Kestrix& kestrix, uint16_t canId, bool printFailure = true);

// The drive's firmware version read from its register at the adapter's present rate;
// nullopt when it did not answer. Nothing is logged; the drive need not be listed.
std::optional<version_ut> readDriveFirmware(Kestrix& kestrix, uint16_t canId);

}  // namespace qorvex
