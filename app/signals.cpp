#include "app/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

bool openClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one.
        if (open("/dev/null", O_RDWR) != fd) return false;
    }
    return true;
}

}  // namespace tolvane
