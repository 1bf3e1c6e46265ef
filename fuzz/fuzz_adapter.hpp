#pragma once
// One adapter object per link kind on a fuzz link, built once per process: the
// adapter's start-up pauses for its restart, which would cost more than a whole run.

#include <memory>

#include <qorvex/driver/kestrix.hpp>

#include "fuzz/fuzz_bus.hpp"

namespace qfuzz {

struct FuzzAdapter {
    std::shared_ptr<FuzzBus> bus;
    // Lives as long as the process; never deleted.
    qorvex::Kestrix* kestrix = nullptr;
};

// The adapter for `type`, its link restarted for the next input; the caller resets
// whatever else of the adapter object its runs change.
inline FuzzAdapter& persistentAdapter(qorvex::BusType_E type, bool verbose) {
    static FuzzAdapter made[3];
    FuzzAdapter& a = made[type];
    if (!a.kestrix) {
        a.bus = std::make_shared<FuzzBus>(type);
        a.kestrix = new qorvex::Kestrix(qorvex::BAUD_1M, verbose, a.bus);
    }
    a.bus->restart();
    return a;
}

}  // namespace qfuzz
