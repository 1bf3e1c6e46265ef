/*
 * Builds the harness that runs a Kestrix adapter object over a simulator pty, with a thread-safe
 * request log, bounded polling waits and readers for the 36-byte drive records inside update
 * frames. The LoopSim constructor pairs Bare framing with a UsbDevice or CRC framing with a
 * UartDevice, keeps a raw RequestLog pointer into the shared bus, and starts the adapter with its
 * output captured. The destructor resets the adapter before any other member goes.
 */
#include "support/loop_sim.hpp"

#include <cstring>
#include <stdexcept>
#include <thread>

#include <qorvex/transport/uartDevice.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "support/capture.hpp"

namespace qtest {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition()) return true;
        // After the deadline the condition is checked once more, so one that became true during
        // the last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<RequestLog::Transmit> RequestLog::transmits() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return transmits_;
}

std::vector<RequestLog::Transmit> RequestLog::transmitsWithCommand(uint8_t command) const {
    std::vector<Transmit> out;
    // transmits() copies the log under the lock, so the filtering runs without holding it.
    for (const Transmit& t : transmits())
        if (t.command == command) out.push_back(t);
    return out;
}

std::map<std::pair<int, int>, uint64_t> RequestLog::receives() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return receives_;
}

void RequestLog::noteTransmit(const char* frame, int length, bool wait, int timeoutMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    // With a zero or negative length the command is recorded as 0, because frame[0] is read only
    // when at least one byte exists.
    transmits_.push_back(
        Transmit{static_cast<uint8_t>(length > 0 ? frame[0] : 0), length, wait, timeoutMs});
}

void RequestLog::noteReceive(int responseLength, int timeoutMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    // operator[] starts an unseen (length, timeout) pair at zero before the increment.
    ++receives_[{responseLength, timeoutMs}];
}

std::string linkName(LinkKind kind) { return kind == LinkKind::Usb ? "Usb" : "Uart"; }

LoopSim::LoopSim(LinkKind kind, bool verbose, int answerWaitMs)
    : link(std::make_unique<ksim::PtyLink>(sim, kind == LinkKind::Usb ? ksim::Framing::Bare
                                                                      : ksim::Framing::Crc)) {
    if (kind == LinkKind::Usb) {
        auto usb = std::make_shared<PatientLink<UsbDevice>>(kCommandWaitMs, answerWaitMs,
                                                            link->slavePath(), 0x5eed);
        // requests points into the object that bus owns, so it stays valid only while bus holds
        // it.
        requests = usb.get();
        bus = usb;
    } else {
        auto uart = std::make_shared<PatientLink<UartDevice>>(kCommandWaitMs, answerWaitMs,
                                                              link->slavePath());
        requests = uart.get();
        bus = uart;
    }
    // Lives until the constructor returns, so only the adapter's start-up output is swallowed.
    StdoutCapture quiet;
    kestrix = std::make_unique<qorvex::Kestrix>(qorvex::BAUD_1M, verbose, bus);
}

LoopSim::~LoopSim() {
    // The adapter object goes first: its destructor may still end a loop on the link.
    kestrix.reset();
}

void LoopSim::listDrive(uint16_t canId, ksim::DriveConfig config) {
    config.canId = canId;
    // The drive is set to 1 Mbps to match the adapter's BAUD_1M, whatever rate config carried.
    config.rateMbps = 1;
    sim.addDrive(config);
    StdoutCapture quiet;
    // The exception text carries what StdoutCapture collected, so a failed test shows why
    // addTornel refused.
    if (!kestrix->addTornel(canId, true))
        throw std::runtime_error("drive " + std::to_string(canId) +
                                 " not listed: " + quiet.finish());
}

void LoopSim::prepare(uint16_t canId, qorvex::TornelMode_E mode) {
    StdoutCapture quiet;
    if (!kestrix->controlTornelMode(canId, mode) || !kestrix->controlTornelEnable(canId, true))
        throw std::runtime_error("drive " + std::to_string(canId) +
                                 " not prepared: " + quiet.finish());
}

bool LoopSim::endQuietly() {
    StdoutCapture quiet;
    return kestrix->end();
}

bool LoopSim::waitForUpdates(uint64_t count, uint64_t since, std::chrono::milliseconds bound) {
    // The target is absolute: since 40 and count 5 wait for updateCount() to reach 45.
    return sim.waitUntil([&] { return sim.updateCount() >= since + count; }, bound);
}

bool LoopSim::waitForLoopStop(std::chrono::milliseconds bound) {
    return eventually(
        [&] { return kestrix->shouldStopTransmitter.load() && kestrix->shouldStopReceiver.load(); },
        bound);
}

std::vector<ksim::Bytes> LoopSim::updateFrames() const {
    return sim.requestsWithCommand(ksim::CMD_UPDATE);
}

std::vector<ksim::Bytes> LoopSim::recordsOf(std::size_t index) const {
    std::vector<ksim::Bytes> records;
    // Byte 0 is the command byte and each record takes 36 bytes, so record 2 starts at 1 + 72 =
    // 73; frames too short to hold the whole record are skipped.
    const std::size_t offset = 1 + 36 * index;
    for (const ksim::Bytes& frame : updateFrames()) {
        if (frame.size() < offset + 36) continue;
        records.emplace_back(frame.begin() + static_cast<long>(offset),
                             frame.begin() + static_cast<long>(offset + 36));
    }
    return records;
}

uint16_t recordCanId(const ksim::Bytes& record) {
    // Little-endian from bytes 0 and 1: 0x34, 0x12 gives 0x1234; at() throws on a record shorter
    // than two bytes.
    return static_cast<uint16_t>(record.at(0) | (record.at(1) << 8));
}

uint8_t recordFrameId(const ksim::Bytes& record) { return record.at(3); }

float recordValue(const ksim::Bytes& record, std::size_t i) {
    float value = 0.0f;
    // memcpy reads the four bytes in host byte order with no alignment requirement on the vector's
    // storage.
    std::memcpy(&value, &record.at(5 + 4 * i), sizeof value);
    return value;
}

std::string logOk(const std::string& text) { return "[KESTRIX] " + text + qorvex::statusOK + "\n"; }

std::string logFail(const std::string& text) {
    return "[KESTRIX] " + text + qorvex::statusFAIL + "\n";
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // The search resumes after each match, so "aa" in "aaaa" counts 2, not 3.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace qtest
