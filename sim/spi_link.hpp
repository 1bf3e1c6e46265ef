#pragma once
// Serves a Simulator as the adapter's SPI side, through the transport's port seam:
// hand a SpiLink to SpiDevice(path, port) in place of a spidev node.
//
// SPI is clocked by the host, so there is no thread: everything happens inside the
// host's transfers. While it has nothing to say the adapter clocks out zeros. Bytes
// the host clocks in build up a request (zeros between requests are idle clocking);
// once a whole request and its CRC-32/MPEG-2 trailer are in and the trailer is right,
// the simulator's answer, with its own trailer, is clocked out from the next byte on
// (after the answer's delay). A request with a wrong trailer is dropped.
//
// As on the other links the adapter serves one request at a time, in order: a request
// that comes in while an answer is still to be clocked out waits until that answer has
// gone out whole; an answer that is late holds back every one behind it.
//
// Update frames are full duplex: a transfer that starts with a whole update frame and
// a good trailer gets the answer within the same transfer, from its first byte, when
// the adapter has nothing else to send. An update answer that the simulator delays, or
// withholds, leaves that transfer zeros.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include <qorvex/transport/spiDevice.hpp>

#include "sim/simulator.hpp"

namespace ksim {

class SpiLink : public SpiPort {
public:
    explicit SpiLink(Simulator& sim);

    int request(unsigned long code, void* arg) override;

    // The device disappears: every later transfer fails with ESHUTDOWN, as spidev does
    // once its controller is gone. The Disconnect fault does the same.
    void disconnect();
    bool connected() const;

    // What the host configured, and how it used the link.
    uint8_t mode() const;
    uint8_t bitsPerWord() const;
    uint32_t speedHz() const;
    uint64_t transfers() const;     // SPI_IOC_MESSAGE requests served
    uint64_t droppedBytes() const;  // request bytes thrown away (bad trailer, unknown)

private:
    using Clock = std::chrono::steady_clock;

    bool answerInPlace(const uint8_t* tx, uint8_t* rx, size_t length);
    uint8_t nextOutByte(Clock::time_point now);
    void takeInByte(uint8_t byte, Clock::time_point now);
    // Hands a complete request to the simulator and queues its answer.
    void serve(const Bytes& frame, Clock::time_point arrived, Clock::time_point now);
    void queueAnswer(const Reply& reply, Clock::time_point arrived, Clock::time_point now);
    // The adapter is busy while an answer is still to be clocked out.
    bool busy() const { return !out_.empty(); }

    Simulator& sim_;
    // Everything below is touched by request() (the host's thread) and the accessors,
    // under mutex_.
    mutable std::mutex mutex_;
    uint8_t mode_ = 0xFF;
    uint8_t bits_ = 0;
    uint32_t speed_ = 0;
    bool connected_ = true;
    bool disconnectPending_ = false;  // a Disconnect fault: gone after this transfer
    bool answerDone_ = false;         // this transfer finished clocking out an answer
    uint64_t transfers_ = 0;
    uint64_t dropped_ = 0;
    Bytes in_;  // request bytes clocked in so far
    Clock::time_point lastIn_{};
    Bytes out_;  // answer bytes still to clock out
    size_t outPos_ = 0;
    Clock::time_point outDue_{};
    // Complete requests (without trailer) that came in while the adapter was busy, with
    // their arrival.
    std::deque<std::pair<Bytes, Clock::time_point>> waiting_;
};

}  // namespace ksim
