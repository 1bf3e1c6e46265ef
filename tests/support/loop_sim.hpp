#pragma once
// An adapter object running its update loop against the device simulator over a pty
// (USB framing or UART framing), with the transport's requests recorded and bounded
// waits on events instead of sleeps.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <qorvex/driver/kestrix.hpp>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"

namespace qtest {

// Polls `condition` every millisecond until it holds or `bound` has passed; true when
// it held. Only for conditions nothing can signal (host-side records, counters).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(30));

// What the driver asked of its transport: the command byte and wait of each transmit,
// and how often each (length, timeout) pair was asked of receive from outside transmit.
class RequestLog {
public:
    struct Transmit {
        uint8_t command;
        int length;
        bool waitForResponse;
        int timeoutMs;
    };

    std::vector<Transmit> transmits() const;
    std::vector<Transmit> transmitsWithCommand(uint8_t command) const;
    // (responseLength, timeoutMs) -> number of calls.
    std::map<std::pair<int, int>, uint64_t> receives() const;

protected:
    void noteTransmit(const char* frame, int length, bool wait, int timeoutMs);
    void noteReceive(int responseLength, int timeoutMs);

private:
    mutable std::mutex mutex_;
    std::vector<Transmit> transmits_;
    std::map<std::pair<int, int>, uint64_t> receives_;
};

// A real pty transport (UsbDevice or UartDevice) that records requests and waits longer
// than asked: a loaded test machine can hold a pty answer back past the 2 or 10 ms of the
// shortest commands. `minCommandMs` widens transmits that wait; `minAnswerMs` widens the
// update loop's own receive (0 leaves it as asked). What was asked is what is recorded.
template <class Device>
class PatientLink : public Device, public RequestLog {
public:
    template <class... Args>
    PatientLink(int minCommandMs, int minAnswerMs, Args&&... args)
        : Device(std::forward<Args>(args)...),
          minCommandMs_(minCommandMs),
          minAnswerMs_(minAnswerMs) {}

    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override {
        noteTransmit(frame, length, waitForResponse, timeoutMs);
        const int wait = waitForResponse ? std::max(timeoutMs, minCommandMs_) : timeoutMs;
        // The transport's own receive for this answer is not the loop's.
        insideTransmit() = true;
        struct Reset {
            ~Reset() { insideTransmit() = false; }
        } reset;
        return Device::transmit(frame, length, waitForResponse, wait, responseLength, faultVerbose);
    }

    bool receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) override {
        if (insideTransmit()) {
            return Device::receive(responseLength, timeoutMs, checkCrc, faultVerbose);
        }
        noteReceive(responseLength, timeoutMs);
        return Device::receive(responseLength, std::max(timeoutMs, minAnswerMs_), checkCrc,
                               faultVerbose);
    }

private:
    static bool& insideTransmit() {
        thread_local bool inside = false;
        return inside;
    }

    int minCommandMs_;
    int minAnswerMs_;
};

enum class LinkKind { Usb, Uart };
std::string linkName(LinkKind kind);

class LoopSim {
public:
    static constexpr int kCommandWaitMs = 250;
    static constexpr int kAnswerWaitMs = 1000;

    // Starts the simulator, its pty link and an adapter object on it at 1 Mbps. The
    // start-up lines are swallowed. `answerWaitMs` is the least the loop's receiver
    // waits for an answer (0: the 100 ms the driver asks for).
    explicit LoopSim(LinkKind kind = LinkKind::Usb, bool verbose = true,
                     int answerWaitMs = kAnswerWaitMs);
    ~LoopSim();
    LoopSim(const LoopSim&) = delete;
    LoopSim& operator=(const LoopSim&) = delete;

    // Puts a drive at 1 Mbps on the simulated bus and on the adapter's list; throws
    // std::runtime_error with the log when the adapter object refuses it. Listing moves
    // the records: take references with drive() once every drive is listed.
    void listDrive(uint16_t canId, ksim::DriveConfig config = {});
    qorvex::Tornel& drive(uint16_t canId) { return kestrix->getTornelFromList(canId); }
    // Sets the control mode and enables the drive (register writes, before begin()).
    void prepare(uint16_t canId, qorvex::TornelMode_E mode);

    // end() with its log lines swallowed.
    bool endQuietly();

    // Waits until the simulator has answered `count` more update frames than `since`.
    bool waitForUpdates(uint64_t count, uint64_t since = 0,
                        std::chrono::milliseconds bound = std::chrono::seconds(60));
    // Waits until the loop threads have stopped themselves (both stop flags set).
    bool waitForLoopStop(std::chrono::milliseconds bound = std::chrono::seconds(30));

    // Update frames the simulator received, and the record of drive `index` in each.
    std::vector<ksim::Bytes> updateFrames() const;
    std::vector<ksim::Bytes> recordsOf(std::size_t index) const;

    ksim::Simulator sim;
    std::unique_ptr<ksim::PtyLink> link;
    std::shared_ptr<qorvex::Bus> bus;
    RequestLog* requests = nullptr;
    std::unique_ptr<qorvex::Kestrix> kestrix;
};

// Field readers for the 36-byte records as they travel.
uint16_t recordCanId(const ksim::Bytes& record);
uint8_t recordFrameId(const ksim::Bytes& record);
// Value i (0..5) of a command record, bytes 5 + 4i.
float recordValue(const ksim::Bytes& record, std::size_t i);

// "[KESTRIX] " + text + mark + "\n": one verbose adapter log line with its outcome.
std::string logOk(const std::string& text);
std::string logFail(const std::string& text);

// Number of (non-overlapping) occurrences of `needle` in `text`.
std::size_t countOf(const std::string& text, const std::string& needle);

}  // namespace qtest
