#include "interrupt.hpp"

#include <pybind11/pybind11.h>

#include <csignal>
#include <mutex>

#include <qorvex/transport/stop_request.hpp>

namespace qorvex_py {

namespace {

// Set by onInterrupt, read by the library's waits on any thread; cleared by the last
// call to leave, with gMutex held.
volatile std::sig_atomic_t gStop = 0;

// The rest is written with gMutex held, while our handler is not installed (gPrevious
// is read by the handler, which only runs while it is).
std::mutex gMutex;
int gCalls = 0;
bool gInstalled = false;
struct sigaction gPrevious {};
const volatile std::sig_atomic_t* gPreviousFlag = nullptr;

bool isHandler(const struct sigaction& action) {
    if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void onInterrupt(int signal, siginfo_t* info, void* context) {
    gStop = 1;
    // CPython's handler: it notes the signal for the main thread and writes the wakeup fd.
    if (gPrevious.sa_flags & SA_SIGINFO)
        gPrevious.sa_sigaction(signal, info, context);
    else
        gPrevious.sa_handler(signal);
}

bool isOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == onInterrupt;
}

}  // namespace

InterruptScope::InterruptScope() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gCalls++ > 0) return;
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || !isHandler(current) || isOurs(current))
        return;
    gPrevious = current;
    struct sigaction ours {};
    ours.sa_sigaction = onInterrupt;
    ours.sa_mask = current.sa_mask;
    ours.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_ONSTACK | SA_RESTART));
    gStop = 0;
    gPreviousFlag = qorvex::stopRequestFlag();
    qorvex::setStopRequestFlag(&gStop);
    if (sigaction(SIGINT, &ours, nullptr) != 0) {
        qorvex::setStopRequestFlag(gPreviousFlag);
        return;
    }
    gInstalled = true;
}

InterruptScope::~InterruptScope() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (--gCalls > 0 || !gInstalled) return;
    struct sigaction current {};
    // Python code on another thread may have set a handler of its own meanwhile
    // (signal.signal); that one stays.
    if (sigaction(SIGINT, nullptr, &current) == 0 && isOurs(current))
        sigaction(SIGINT, &gPrevious, nullptr);
    qorvex::setStopRequestFlag(gPreviousFlag);
    gStop = 0;
    gInstalled = false;
}

void raisePendingSignals() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace qorvex_py
