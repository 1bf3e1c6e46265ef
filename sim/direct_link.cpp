/*
 * Models a USB link whose clock is the real one plus skipped_: where a host would sleep, waitUntil
 * advances skipped_ instead. transmit and probeLine pass each request to send, which gets the
 * simulator's reply, queues its bytes on inFlight_ with an arrival time, and moves adapterFreeAt_
 * so requests are served one after another. readUntil and probeLine take from inFlight_ up to a
 * deadline, jumping the clock to each arrival; bytes not read stay queued for the next read. A
 * disconnect reply sets gone_, and every later exchange fails.
 */
#include "sim/direct_link.hpp"

#include <algorithm>
#include <cstring>

namespace ksim {

// Only moves forward: a time already passed leaves skipped_ alone, so now() never runs backwards.
void DirectLink::waitUntil(Clock::time_point t) {
    const Clock::time_point current = now();
    if (t > current) skipped_ += t - current;
}

int64_t DirectLink::monotonicUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(now().time_since_epoch()).count();
}

bool DirectLink::transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                          int responseLength, bool) {
    // A non-positive length fails like a vanished device; every return here passes through the
    // base class's manageMsgErrors.
    if (gone_ || length <= 0) return manageMsgErrors(false);
    const Clock::time_point arrived = now();
    // The flush before a request: what has arrived by now is no answer to it.
    while (!inFlight_.empty() && inFlight_.front().arrives <= arrived) inFlight_.pop_front();
    if (!send(frame, length, arrived)) return manageMsgErrors(false);
    if (!waitForResponse) return manageMsgErrors(true);
    // A negative timeout counts as zero, so only answers already due when the request arrived can
    // be read.
    return manageMsgErrors(
        readUntil(arrived + std::chrono::milliseconds(std::max(timeoutMs, 0)), responseLength));
}

bool DirectLink::send(const char* frame, int length, Clock::time_point arrived) {
    // The adapter takes a request when it arrives or when the previous answer has left, whichever
    // is later: arriving at 10 ms while busy until 12 ms, it is taken at 12 ms.
    const Clock::time_point takenAt = std::max(arrived, adapterFreeAt_);
    const Reply reply =
        sim_.handle(reinterpret_cast<const uint8_t*>(frame), static_cast<size_t>(length), arrived);
    if (reply.disconnect) {
        gone_ = true;
        inFlight_.clear();
        return false;
    }
    const Bytes wire = toWire(reply, Framing::Bare);
    // The timeline follows from the request's arrival alone, so that the machine's load
    // cannot move an answer across its deadline.
    if (wire.empty()) {
        adapterFreeAt_ = takenAt;
    } else {
        // Taken at 12 ms with a delay of 1 ms, and arrived at 10 ms with notBefore 5 ms, the
        // answer leaves at 15 ms.
        adapterFreeAt_ = std::max(takenAt + reply.delay, arrived + reply.notBefore);
        inFlight_.push_back({adapterFreeAt_, wire, 0});
    }
    // The record: not before the simulator had worked the answer out.
    sim_.answerLeft(std::max(adapterFreeAt_, now()));
    return true;
}

qorvex::Bus::ProbeOutcome DirectLink::probeLine(char* request, int length,
                                                const std::function<bool(const char*, int)>& take,
                                                int64_t budgetUs) {
    if (gone_) return ProbeOutcome::Gone;
    // No flush: an earlier probe's answer may be on its way, and counts.
    const Clock::time_point arrived = now();
    if (!send(request, length, arrived)) return ProbeOutcome::Gone;
    const Clock::time_point deadline = arrived + std::chrono::microseconds(budgetUs);
    // Each answer due by the deadline is offered to take from its unread part; one that take
    // refuses is dropped.
    while (!inFlight_.empty() && inFlight_.front().arrives <= deadline) {
        InFlight next = std::move(inFlight_.front());
        inFlight_.pop_front();
        waitUntil(next.arrives);
        const auto* rest = reinterpret_cast<const char*>(next.bytes.data() + next.taken);
        if (take(rest, static_cast<int>(next.bytes.size() - next.taken))) {
            return ProbeOutcome::Answered;
        }
    }
    waitUntil(deadline);
    return ProbeOutcome::NoAnswer;
}

bool DirectLink::receive(int responseLength, int timeoutMs, bool, bool) {
    return readUntil(now() + std::chrono::milliseconds(std::max(timeoutMs, 0)), responseLength);
}

bool DirectLink::readUntil(Clock::time_point deadline, int responseLength) {
    // The buffer is cleared even when gone, so a failed read never leaves an older answer in
    // rxBuffer.
    std::memset(rxBuffer, 0, kRxClearSize);
    bytesReceived = 0;
    if (gone_) return false;
    // Clamping keeps a large responseLength from overrunning rxBuffer; zero reads nothing and
    // returns false.
    const int wanted = std::clamp(responseLength, 0, kRxBufferSize);
    while (bytesReceived < wanted && !inFlight_.empty() && inFlight_.front().arrives <= deadline) {
        InFlight& next = inFlight_.front();
        waitUntil(next.arrives);
        const size_t n =
            std::min(static_cast<size_t>(wanted - bytesReceived), next.bytes.size() - next.taken);
        std::memcpy(rxBuffer + bytesReceived, next.bytes.data() + next.taken, n);
        // A partly read answer stays at the front with taken advanced, so its remainder lands in
        // the next read.
        next.taken += n;
        bytesReceived += static_cast<int32_t>(n);
        if (next.taken == next.bytes.size()) inFlight_.pop_front();
    }
    // Short of the wanted bytes, the host waited out the whole timeout, so the clock jumps to the
    // deadline.
    if (bytesReceived < wanted) waitUntil(deadline);
    return bytesReceived > 0;
}

}  // namespace ksim
