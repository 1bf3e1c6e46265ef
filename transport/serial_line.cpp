#include "transport/serial_line.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <qorvex/transport/stop_request.hpp>

namespace qorvex {
namespace {

constexpr long kStopLookNs = 50L * 1000 * 1000;

}  // namespace

void makeRawSettings(termios& settings) {
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG);
    settings.c_cc[VTIME] = 0;
    settings.c_cc[VMIN] = 0;
}

int readWithin(int fd, char* buffer, int wanted, const Deadline& requested, bool firstPiece) {
    int got = 0;
    bool lastReadGotData = false;
    constexpr int64_t kGraceUs = int64_t{kStopGraceMs} * 1000;
    // A stop request that was there before the wait began shortens a long wait to the
    // grace: the short exchanges of an orderly shutdown still get their answers, while a
    // request that came just before a 2 s drive search does not have to sit it out.
    const Deadline graced(kGraceUs);
    const bool shorten = requested.remainingUs() > kGraceUs && stopRequested();
    const Deadline& deadline = shorten ? graced : requested;
    while (got < wanted) {
        // Past the deadline only what is already waiting is still taken.
        if (deadline.expired() && !lastReadGotData) break;
        // One that comes during a long wait ends it at once (stop_request.hpp).
        const bool longWait = deadline.remainingUs() > kGraceUs;
        if (longWait && stopRequested()) break;
        timespec left = deadline.remaining();
        // The signal behind a stop request may be taken by another thread, which does
        // not cut this ppoll short: a long wait looks at the request now and then.
        if (longWait && (left.tv_sec > 0 || left.tv_nsec > kStopLookNs)) left = {0, kStopLookNs};
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ppoll(&pfd, 1, &left, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (deadline.expired()) break;
            lastReadGotData = false;
            continue;
        }
        if (pfd.revents & POLLIN) {
            const ssize_t n = read(fd, buffer + got, static_cast<size_t>(wanted - got));
            if (n > 0) {
                got += static_cast<int>(n);
                if (firstPiece) break;
                lastReadGotData = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                lastReadGotData = false;
                continue;
            }
            break;  // end of file or a read error: the device has gone
        }
        break;  // POLLHUP, POLLERR or POLLNVAL without data: nothing more will come
    }
    return got;
}

}  // namespace qorvex
