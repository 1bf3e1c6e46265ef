#include <qorvex/transport/serialDevice.hpp>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <qorvex/transport/stop_request.hpp>

#include "transport/clock.hpp"
#include "transport/serial_line.hpp"

namespace qorvex {

SerialDevice::SerialDevice(BusType_E type, std::string deviceName)
    : Bus(type), deviceName_(std::move(deviceName)) {}

SerialDevice::~SerialDevice() {
    if (fd_ < 0) return;
    // A pty keeps its exclusive mode past the last close while its other side is open.
    if (!owner_.inherited()) ioctl(fd_, TIOCNXCL);
    close(fd_);
}

bool SerialDevice::transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                            int responseLength, bool faultVerbose) {
    const int total = frameRequest(frame, std::max(length, 0));
    // Whatever is still waiting belongs to an earlier exchange (an answer that came
    // after its timeout, bytes trailing an answer); it must not pass for this one's.
    // That holds for the update loop's sends too: the receiver has read the one
    // outstanding answer before the transmitter sends the next frame.
    tcflush(fd_, TCIFLUSH);
    errno = 0;
    if (write(fd_, frame, static_cast<size_t>(total)) == -1) {
        const int err = errno;
        if (err == EIO || err == ENXIO || err == ENODEV) gone_ = true;
        reportWriteFailure(err);
        return manageMsgErrors(false);
    }
    if (!waitForResponse) return manageMsgErrors(true);
    return manageMsgErrors(awaitAnswer(responseLength, timeoutMs, faultVerbose));
}

int32_t SerialDevice::readAnswer(int64_t wanted, int timeoutMs) {
    std::memset(rxBuffer, 0, kRxClearSize);
    std::lock_guard<std::mutex> lock(readMutex_);
    bytesReceived = 0;
    const int64_t budget = budgetFromMs(timeoutMs);
    if (budget > 0) {
        const Deadline deadline(budget);
        const auto capped = static_cast<int>(std::min<int64_t>(wanted, kRxBufferSize));
        bytesReceived = readWithin(fd_, rxBuffer, capped, deadline);
    }
    return bytesReceived;
}

Bus::ProbeOutcome SerialDevice::probeLine(char* request, int length,
                                          const std::function<bool(const char*, int)>& take,
                                          int64_t budgetUs) {
    const int total = frameRequest(request, std::max(length, 0));
    errno = 0;
    if (write(fd_, request, static_cast<size_t>(total)) != total) {
        const int err = errno;
        if (err == EIO || err == ENXIO || err == ENODEV) gone_ = true;
        return gone_ ? ProbeOutcome::Gone : ProbeOutcome::NoAnswer;
    }
    std::lock_guard<std::mutex> lock(readMutex_);
    const Deadline deadline(budgetUs);
    char piece[256];
    for (;;) {
        const int n = readWithin(fd_, piece, static_cast<int>(sizeof piece), deadline, true);
        if (n > 0) {
            if (take(piece, n)) return ProbeOutcome::Answered;
            continue;
        }
        if (qorvex::stopRequested()) return ProbeOutcome::Stopped;
        // Nothing, with time left: the line has hung up.
        if (!deadline.expired()) return ProbeOutcome::Gone;
        return ProbeOutcome::NoAnswer;
    }
}

void SerialDevice::flushReceiveBuffer() {
    pauseUs(1000);
    tcflush(fd_, TCOFLUSH);
}

}  // namespace qorvex
