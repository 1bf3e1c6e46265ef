#pragma once
// The simulator's third link, beside the pty and SPI links: a qorvex::Bus that hands
// every request straight to a Simulator in the same thread and reads its answer back as
// the USB transport would, with time modelled rather than waited for: the link keeps its
// own clock, which runs with the real one and jumps ahead wherever the host would wait
// (for an answer due later, or to the end of a timeout). The adapter's order is kept:
// one request at a time, each answer leaving its latency (and delay) after the adapter
// took the request, which is not before the answer to the one before has left. An
// answer that has not arrived when the host stops waiting stays on its way and lands in
// whatever read comes next, as on a serial line; what has arrived when a request goes
// out is dropped, as the transport's flush does. So an upload under link latency with
// late answers takes a fraction of a second: for sweeps over every exchange.
//
// The request records of the simulator carry this link's times: a request arrives
// when transmit() is called, and its answer leaves when it reaches the host (answerLeft).

#include <chrono>
#include <deque>
#include <string>

#include <qorvex/transport/bus.hpp>

#include "sim/simulator.hpp"

namespace ksim {

class DirectLink : public qorvex::Bus {
public:
    explicit DirectLink(Simulator& sim) : qorvex::Bus(qorvex::USB), sim_(sim) {}

    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override;
    // Takes what arrives within `timeoutMs` of the link's clock, up to `responseLength`
    // bytes; true when at least one came. The flags are ignored, as on USB.
    bool receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) override;
    uint64_t getId() override { return 0; }
    std::string getDeviceName() override { return "/dev/simdirect"; }
    bool deviceGone() const override { return gone_; }

    // True once a Disconnect fault has acted: every later exchange fails.
    bool gone() const { return gone_; }
    // How far the link's clock has run ahead of the real one.
    std::chrono::steady_clock::duration skipped() const { return skipped_; }

protected:
    int64_t monotonicUs() const override;
    ProbeOutcome probeLine(char* request, int length,
                           const std::function<bool(const char*, int)>& take,
                           int64_t budgetUs) override;

private:
    using Clock = std::chrono::steady_clock;
    struct InFlight {
        Clock::time_point arrives;
        Bytes bytes;
        size_t taken = 0;
    };

    Clock::time_point now() const { return Clock::now() + skipped_; }
    // Hands a request that arrived at `arrived` to the simulator and puts its answer on
    // its way; false once the device has gone.
    bool send(const char* frame, int length, Clock::time_point arrived);
    // Takes what arrives by `deadline`, up to `responseLength` bytes.
    bool readUntil(Clock::time_point deadline, int responseLength);
    // The host waits until `t`: the link's clock jumps there.
    void waitUntil(Clock::time_point t);

    Simulator& sim_;
    bool gone_ = false;
    Clock::duration skipped_{0};
    Clock::time_point adapterFreeAt_{};
    std::deque<InFlight> inFlight_;
};

}  // namespace ksim
