#pragma once
// A link that hands every request straight to a Simulator in the same thread and reads
// its answer back as the USB transport would: the answer's bytes after the wire faults,
// at most the length asked for; nothing when the adapter stays silent, when the answer
// would come after the timeout (the transport drops it as stale before the next
// request) or when the device has gone. No pty and no waiting, so an upload takes a
// fraction of its time on a serial line: for sweeps over every exchange.

#include <string>

#include <qorvex/transport/bus.hpp>

#include "sim/simulator.hpp"

namespace qtest {

class DirectSimLink : public qorvex::Bus {
public:
    explicit DirectSimLink(ksim::Simulator& sim) : qorvex::Bus(qorvex::USB), sim_(sim) {}

    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                  int responseLength, bool faultVerbose) override;
    uint64_t getId() override { return 0; }
    std::string getDeviceName() override { return "/dev/simdirect"; }

    // True once a Disconnect fault has acted: every later exchange fails.
    bool gone() const { return gone_; }

private:
    ksim::Simulator& sim_;
    bool gone_ = false;
};

}  // namespace qtest
