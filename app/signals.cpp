#include "app/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

volatile std::sig_atomic_t stopSignal = 0;

namespace {

// Set while a HangupHold lives; a hang-up meanwhile waits in heldHangup.
volatile std::sig_atomic_t holdingHangup = 0;
volatile std::sig_atomic_t heldHangup = 0;

extern "C" void recordStop(int signalNumber) {
    if (signalNumber == SIGHUP && holdingHangup != 0) {
        heldHangup = signalNumber;
        return;
    }
    stopSignal = signalNumber;
}

}  // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = recordStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

HangupHold::HangupHold() { holdingHangup = 1; }

HangupHold::~HangupHold() {
    holdingHangup = 0;
    // A hang-up from here on is recorded at once by the handler; one held before is
    // passed on now, unless another stop request came first.
    if (heldHangup != 0 && stopSignal == 0) stopSignal = heldHangup;
    heldHangup = 0;
}

bool openClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one.
        if (open("/dev/null", O_RDWR) != fd) return false;
    }
    return true;
}

}  // namespace tolvane
