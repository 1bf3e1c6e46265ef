#include <qorvex/transport/bus.hpp>

#include <algorithm>
#include <cstring>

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
    settle();
    const int64_t sentAt = monotonicUs();
    bool answered = false;
    try {
        answered = transmit(frame, length, true, timeoutMs, responseLength, faultVerbose);
    } catch (...) {
        // The fatal error of a run of failures: the answer to this request may come all
        // the same, and a caller that goes on (the bootloader detection does) must not
        // read it as the next one's.
        answerOwed_ = true;
        owedBytes_ = responseLength;
        owedUntilUs_ = sentAt + int64_t{answerWithinMs} * 1000 + kLinkMarginUs;
        throw;
    }
    const int got = answered ? bytesReceived : 0;
    if (got < responseLength) {
        answerOwed_ = true;
        owedBytes_ = responseLength - got;
        owedUntilUs_ = sentAt + int64_t{answerWithinMs} * 1000 + kLinkMarginUs;
    }
    return answered;
}

void Bus::settle() {
    if (!answerOwed_) return;
    answerOwed_ = false;
    if (deviceGone()) return;
    // With its time up, what came is already waiting (a serial link's flush drops it)
    // or, on SPI, still held by the adapter until clocked out: a last look then.
    dropLateAnswer(owedBytes_, std::max<int64_t>(owedUntilUs_ - monotonicUs(), 0));
    // What was dropped is no answer to anything.
    std::memset(rxBuffer, 0, kRxClearSize);
    bytesReceived = 0;
}

void Bus::dropLateAnswer(int answerLength, int64_t budgetUs) {
    if (budgetUs <= 0) return;  // the flush before the next request takes what came
    // Whole milliseconds, rounded up: the wait may end a little later, never earlier.
    receive(answerLength, static_cast<int>((budgetUs + 999) / 1000), false, false);
}

int64_t Bus::monotonicUs() const { return monotonicNowUs(); }

}  // namespace qorvex
