/*
 * Builds the log lines tests expect, a Bus wrapper and DrivesSim. The wrapper forwards every
 * transfer to an inner transport with a floor on its timeout, logging the timeout that was asked
 * for. DrivesSim wires a simulator, its pty link, a UsbDevice wrapped in that bus and a Kestrix
 * driver together. Its take methods keep a per-drive or overall count of what was already handed
 * out, so each call returns only what arrived since the previous one.
 */
#include "support/sim_adapter.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <qorvex/transport/usbDevice.hpp>

#include "support/capture.hpp"

namespace qtest {

std::string okLine(const std::string& text) {
    return "[KESTRIX] " + text + qorvex::statusOK + "\n";
}

std::string failLine(const std::string& text) {
    return "[KESTRIX] " + text + qorvex::statusFAIL + "\n";
}

std::string plainLine(const std::string& text) { return "[KESTRIX] " + text + "\n"; }

StretchedBus::StretchedBus(std::shared_ptr<qorvex::Bus> inner, int minTimeoutMs)
    : qorvex::Bus(inner->getType()), inner_(std::move(inner)), minTimeoutMs_(minTimeoutMs) {}

bool StretchedBus::transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                            int responseLength, bool faultVerbose) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The first frame byte is logged as the command, 0 for an empty frame; the lock matches
        // the one in requests().
        requests_.push_back(Request{static_cast<uint8_t>(length > 0 ? frame[0] : 0), timeoutMs});
    }
    // The inner bus gets the larger of the two: with the floor of 100, a 2 ms request may wait 100
    // ms, while a 500 ms one keeps 500.
    const bool ok =
        inner_->transmit(frame, length, waitForResponse, std::max(timeoutMs, minTimeoutMs_),
                         responseLength, faultVerbose);
    // The answer is copied even when the transfer failed, so the driver reads whatever the inner
    // buffer holds.
    takeAnswer();
    return ok;
}

bool StretchedBus::receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) {
    const bool ok =
        inner_->receive(responseLength, std::max(timeoutMs, minTimeoutMs_), checkCrc, faultVerbose);
    takeAnswer();
    return ok;
}

void StretchedBus::takeAnswer() {
    // The whole buffer is copied from offset 0, not just the bytes received.
    std::memcpy(rxBuffer, inner_->getRxBuffer(0), kRxBufferSize);
    bytesReceived = inner_->getBytesReceived();
}

std::vector<StretchedBus::Request> StretchedBus::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

DrivesSim::DrivesSim(bool verbose)
    : link(sim),
      bus(std::make_shared<StretchedBus>(std::make_shared<UsbDevice>(link.slavePath()), 100)) {
    // The start-up lines are not what these tests look at.
    StdoutCapture quiet;
    // The capture is alive while the driver is constructed, so its start-up output is swallowed.
    kestrix = std::make_unique<qorvex::Kestrix>(qorvex::BAUD_1M, verbose, bus);
}

DrivesSim::~DrivesSim() {
    // Never leave the destructor an update loop to stop: none was started.
    if (kestrix) kestrix->mode = qorvex::CONFIG;
}

void DrivesSim::addDrive(uint16_t canId, ksim::Version version) {
    ksim::DriveConfig config;
    config.canId = canId;
    config.rateMbps = 1;
    config.firmwareVersion = version;
    sim.addDrive(config);
}

void DrivesSim::listDrive(uint16_t canId) {
    addDrive(canId);
    StdoutCapture quiet;
    // On failure the captured output goes into the exception text, showing what the driver
    // printed.
    if (!kestrix->addTornel(canId, true))
        throw std::runtime_error("could not list drive " + std::to_string(canId) + ": " +
                                 quiet.finish());
}

void DrivesSim::forceUpdateMode(bool on) { kestrix->mode = on ? qorvex::UPDATE : qorvex::CONFIG; }

std::vector<ksim::RegisterAccess> DrivesSim::takeWrites(uint16_t canId) {
    std::vector<ksim::RegisterAccess> all = sim.registerWrites(canId);
    // operator[] starts an unseen drive at 0, so its first call returns every write so far.
    std::size_t& seen = writesSeen_[canId];
    std::vector<ksim::RegisterAccess> fresh;
    for (std::size_t i = seen; i < all.size(); ++i) fresh.push_back(all[i]);
    seen = all.size();
    return fresh;
}

uint64_t DrivesSim::takeGenericCount() {
    const uint64_t now = sim.genericCount();
    // Both counts are unsigned; the difference is what arrived since the last call.
    const uint64_t fresh = now - genericSeen_;
    genericSeen_ = now;
    return fresh;
}

}  // namespace qtest
