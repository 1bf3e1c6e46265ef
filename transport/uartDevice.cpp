#include <qorvex/transport/uartDevice.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "transport/clock.hpp"
#include "transport/debug_dump.hpp"
#include "transport/serial_line.hpp"
#include <qorvex/transport/log_stream.hpp>
#include <qorvex/transport/stop_request.hpp>

namespace {

constexpr const char* kOpenFailed =
    "[UART] Could not open the UART device... (is UART bus available on your device?)";
constexpr const char* kWriteFailed = "[UART] Writing to UART Device failed. Device Unavailable!";
constexpr const char* kInUse = "[UART] Adapter already in use";

}  // namespace

UartDevice::UartDevice(std::string device) : qorvex::SerialDevice(qorvex::UART, std::move(device)) {
    // O_NOCTTY: the line must never become the process's controlling terminal, or a
    // hang-up on it would signal the whole process. O_CLOEXEC: programs the process
    // runs must not hold the line.
    fd_ = open(deviceName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Another program holding the line (its lock, or its exclusive mode, which refuses
    // the open itself to an ordinary user) would have its frames interleaved with ours.
    bool held = fd_ < 0 && errno == EBUSY;
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd_);
        fd_ = -1;
        held = true;
    }
    if (held) {
        // The holder may be another program, or another adapter object of this one:
        // UART has no adapter ids to tell them apart by.
        qorvex::logStream() << "[UART] The adapter at " << deviceName_ << " is already in use." << std::endl;
        throw kInUse;
    }
    if (fd_ < 0 || tcgetattr(fd_, &tty_) != 0) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        qorvex::logStream() << kOpenFailed << std::endl;
        throw kOpenFailed;
    }

    ioctl(fd_, TIOCEXCL);
    qorvex::makeRawSettings(tty_);
    tty_.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    cfsetispeed(&tty_, speed_);
    cfsetospeed(&tty_, speed_);
    if (tcsetattr(fd_, TCSANOW, &tty_) != 0) {
        const int err = errno;
        qorvex::logStream() << "[UART] Error " << err << " from tcgetattr: " << std::strerror(err)
                  << std::endl;
        return;
    }

    // The adapter synchronises on these two bytes followed by a pause.
    const char sync[2] = {0x55, 0x55};
    if (write(fd_, sync, sizeof sync) == -1) qorvex::logStream() << kWriteFailed << std::endl;
    qorvex::pauseUs(20000);
}

int UartDevice::frameRequest(char* frame, int length) {
    return static_cast<int>(crc_.addCrcToBuf(frame, static_cast<unsigned int>(length)));
}

void UartDevice::reportWriteFailure(int) { qorvex::logStream() << kWriteFailed << std::endl; }

bool UartDevice::awaitAnswer(int responseLength, int timeoutMs, bool faultVerbose) {
    return receive(responseLength, timeoutMs, true, faultVerbose);
}

bool UartDevice::receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) {
    readAnswer(int64_t{responseLength} + Crc::kTrailerSize, timeoutMs);
    const bool crcOk = crc_.checkCrcBuf(rxBuffer, static_cast<unsigned int>(bytesReceived));
    if (crcOk && checkCrc) {
        bytesReceived -= Crc::kTrailerSize;
        return bytesReceived > 0;
    }
    if (bytesReceived > 0) {
        if (!checkCrc) return true;
        bytesReceived = 0;
        rxBuffer[0] = 0;
        qorvex::logStream() << "[UART] ERROR CRC!" << std::endl;
        return false;
    }
    // After a stop request the missing answer is expected, not news.
    if (faultVerbose && !qorvex::stopRequested())
        qorvex::logStream() << "[UART] Did not receive response from UART Device." << std::endl;
    return false;
}

void UartDevice::displayDebugMsg(char* buffer, int length) {
    qorvex::printDebugDump(buffer, length);
}
