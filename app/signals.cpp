#include "app/signals.hpp"

#include <signal.h>

namespace tolvane {

volatile std::sig_atomic_t stopSignal = 0;

namespace {

extern "C" void recordStop(int signalNumber) { stopSignal = signalNumber; }

}  // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = recordStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace tolvane
