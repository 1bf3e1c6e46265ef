#include <qorvex/transport/stop_request.hpp>

#include <atomic>

namespace qorvex {
namespace {

std::atomic<const volatile std::sig_atomic_t*> gStopFlag{nullptr};

}  // namespace

void setStopRequestFlag(const volatile std::sig_atomic_t* flag) { gStopFlag.store(flag); }

const volatile std::sig_atomic_t* stopRequestFlag() { return gStopFlag.load(); }

bool stopRequested() {
    const volatile std::sig_atomic_t* flag = gStopFlag.load();
    return flag != nullptr && *flag != 0;
}

}  // namespace qorvex
