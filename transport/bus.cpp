#include <qorvex/transport/bus.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include <qorvex/transport/crc.hpp>

#include "transport/clock.hpp"

namespace qorvex {

bool Bus::transfer(char*, int, int) { return false; }

bool Bus::receive(int, int, bool, bool) { return false; }

void Bus::flushReceiveBuffer() {}

bool Bus::manageMsgErrors(bool success) {
    ++msgCounter;
    if (success) {
        errorCounter = 0;
    } else if (++errorCounter > kMaxConsecutiveErrors) {
        throw "Fatal communication error!";
    }
    if (msgCounter > kMessageWindow) {
        msgCounter = 0;
        errorCounter = 0;
    }
    return success;
}

bool Bus::exchange(char* frame, int length, int timeoutMs, int responseLength, bool faultVerbose,
                   int answerWithinMs) {
    if (answerOwed_ && !restoreStep()) return false;
    const int64_t sentAt = monotonicUs();
    bool answered = false;
    try {
        answered = transmit(frame, length, true, timeoutMs, responseLength, faultVerbose);
    } catch (...) {
        // The fatal error of a run of failures: the answer to this request may come all
        // the same, and a caller that goes on (the bootloader detection does) must not
        // read it as the next one's.
        owe(responseLength, sentAt, timeoutMs, answerWithinMs);
        throw;
    }
    const int got = answered ? bytesReceived : 0;
    if (got < responseLength) owe(responseLength - got, sentAt, timeoutMs, answerWithinMs);
    return answered;
}

void Bus::owe(int missingBytes, int64_t sentAtUs, int timeoutMs, int answerWithinMs) {
    answerOwed_ = true;
    owedBytes_ = missingBytes;
    owedUntilUs_ = sentAtUs + int64_t{answerWithinMs} * 1000 + kLinkMarginUs;
    owedForMs_ = std::max(timeoutMs, answerWithinMs);
}

void Bus::setStepProbeRequest(const uint8_t* request, int requestLength, int answerWithinMs) {
    probeRequestLength_ = std::clamp(requestLength, 0, kMaxProbeFrame - Crc::kTrailerSize);
    std::memcpy(probeRequest_, request, static_cast<size_t>(probeRequestLength_));
    probeWithinMs_ = answerWithinMs;
}

void Bus::setStepProbeAnswer(const uint8_t* answer, int answerLength) {
    probeAnswerLength_ = std::clamp(answerLength, 0, kMaxProbeFrame - Crc::kTrailerSize);
    std::memcpy(probeAnswer_, answer, static_cast<size_t>(probeAnswerLength_));
}

bool Bus::restoreStep() {
    if (deviceGone()) {
        answerOwed_ = false;
        return true;  // the exchange fails on its own, at once
    }
    ProbeOutcome outcome = ProbeOutcome::Unsupported;
    if (probeRequestLength_ > 0 && probeAnswerLength_ > 0) outcome = probeForStep();
    switch (outcome) {
        case ProbeOutcome::Answered: break;
        case ProbeOutcome::Unsupported: settle(); break;
        case ProbeOutcome::Stopped: return false;  // still owed: the next exchange probes
        case ProbeOutcome::Gone: break;            // the exchange fails on its own
        case ProbeOutcome::NoAnswer:
            // Still owed. The request is not sent, as its answer could not be placed: a
            // failed exchange, so a line that stays silent ends in the fatal error.
            return manageMsgErrors(false);
    }
    answerOwed_ = false;
    // What was read meanwhile is no answer to anything.
    std::memset(rxBuffer, 0, kRxClearSize);
    bytesReceived = 0;
    return true;
}

Bus::ProbeOutcome Bus::probeForStep() {
    // The probe's answer as it travels on this link, trailer and all.
    char expected[kMaxProbeFrame] = {};
    std::memcpy(expected, probeAnswer_, static_cast<size_t>(probeAnswerLength_));
    const int expectedLength = frameAnswer(expected, probeAnswerLength_);
    // The adapter may still be busy with the missed request for as long as the host
    // waited for it, then answers the probe within its own time.
    const int64_t budgetUs =
        int64_t{std::max(owedForMs_, kMinProbeWaitMs) + probeWithinMs_} * 1000 + kLinkMarginUs;

    // The last expectedLength bytes seen, oldest first, and how many probe answers have
    // come whole. Every probe sent is answered in order, after everything owed before it,
    // so the line is in step once all of them have come.
    std::string window;
    int answersSeen = 0;
    int probesSent = 0;
    const auto take = [&](const char* bytes, int n) {
        for (int i = 0; i < n; ++i) {
            window.push_back(bytes[i]);
            if (static_cast<int>(window.size()) > expectedLength) window.erase(0, 1);
            if (window.size() == static_cast<size_t>(expectedLength) &&
                std::memcmp(window.data(), expected, static_cast<size_t>(expectedLength)) == 0) {
                ++answersSeen;
                window.clear();
            }
        }
        return answersSeen >= probesSent;
    };
    for (int attempt = 0; attempt < kStepProbeTries; ++attempt) {
        char request[kMaxProbeFrame] = {};
        std::memcpy(request, probeRequest_, static_cast<size_t>(probeRequestLength_));
        ++probesSent;
        const ProbeOutcome outcome = probeLine(request, probeRequestLength_, take, budgetUs);
        if (outcome != ProbeOutcome::NoAnswer) return outcome;
    }
    return ProbeOutcome::NoAnswer;
}

Bus::ProbeOutcome Bus::probeLine(char*, int, const std::function<bool(const char*, int)>&,
                                 int64_t) {
    return ProbeOutcome::Unsupported;
}

void Bus::settle() {
    // With its time up, what came is already waiting (a serial link's flush drops it)
    // or, on SPI, still held by the adapter until clocked out: a last look then.
    dropLateAnswer(owedBytes_, std::max<int64_t>(owedUntilUs_ - monotonicUs(), 0));
}

void Bus::dropLateAnswer(int answerLength, int64_t budgetUs) {
    if (budgetUs <= 0) return;  // the flush before the next request takes what came
    // Whole milliseconds, rounded up: the wait may end a little later, never earlier.
    receive(answerLength, static_cast<int>((budgetUs + 999) / 1000), false, false);
}

int64_t Bus::monotonicUs() const { return monotonicNowUs(); }

}  // namespace qorvex
