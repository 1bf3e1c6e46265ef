/*
 * Holds two optional stop sources, a signal flag and a thread token, as atomic pointers that the
 * setters replace and stopRequested() reads afresh on each call, the flag first and then the
 * token; a null pointer means that source never asks for a stop.
 */
#include <qorvex/transport/stop_request.hpp>

#include <atomic>

namespace qorvex {
namespace {

std::atomic<const volatile std::sig_atomic_t*> gStopFlag{nullptr};
std::atomic<const std::atomic<bool>*> gStopToken{nullptr};

}  // namespace

void setStopRequestFlag(const volatile std::sig_atomic_t* flag) { gStopFlag.store(flag); }

const volatile std::sig_atomic_t* stopRequestFlag() { return gStopFlag.load(); }

void setStopRequestToken(const std::atomic<bool>* token) { gStopToken.store(token); }

bool stopRequested() {
    const volatile std::sig_atomic_t* flag = gStopFlag.load();
    if (flag != nullptr && *flag != 0) return true;
    const std::atomic<bool>* token = gStopToken.load();
    return token != nullptr && token->load();
}

}  // namespace qorvex
