#pragma once
// The USB transport's answer wait as it was first written, kept for the benchmark only:
// one byte per read() on a non-blocking descriptor and usleep(1) between empty reads,
// with the budget measured on the system clock. The benchmark runs the same work on
// this and on the product's UsbDevice, so the difference is the wait alone.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/bus.hpp>

#include "transport/serial_line.hpp"

namespace qbench {

class PollingUsbBus : public qorvex::Bus {
public:
    // Opens a pty slave (or any terminal) the way UsbDevice opens a known port.
    explicit PollingUsbBus(const std::string& path) : qorvex::Bus(qorvex::USB), path_(path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) throw "[USB] Device not found! Try re-plugging the device!";
        termios tty{};
        ::tcgetattr(fd_, &tty);
        qorvex::makeRawSettings(tty);
        ::tcsetattr(fd_, TCSANOW, &tty);
    }
    ~PollingUsbBus() override {
        if (fd_ >= 0) ::close(fd_);
    }
    PollingUsbBus(const PollingUsbBus&) = delete;
    PollingUsbBus& operator=(const PollingUsbBus&) = delete;

    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override {
        errno = 0;
        if (::write(fd_, frame, static_cast<size_t>(std::max(length, 0))) == -1) {
            const int err = errno;
            std::cout << "[USB] Writing to USB Device failed. Device Unavailable! Error " << err
                      << " from tcgetattr: " << std::strerror(err) << std::endl;
            return manageMsgErrors(false);
        }
        if (!waitForResponse) return manageMsgErrors(true);
        if (!receive(responseLength, timeoutMs, false, faultVerbose)) {
            if (faultVerbose)
                std::cout << "[USB] Did not receive response from USB Device." << std::endl;
            return manageMsgErrors(false);
        }
        return manageMsgErrors(true);
    }

    bool receive(int responseLength, int timeoutMs, bool, bool) override {
        std::memset(rxBuffer, 0, kRxClearSize);
        std::lock_guard<std::mutex> lock(mutex_);
        bytesReceived = 0;
        const int32_t budget = timeoutMs * 1000;
        const int64_t t0 = qorvex::getTimestamp();
        int64_t now = t0;
        const int wanted = std::min(responseLength, kRxBufferSize);
        if (budget > 0) {
            while (bytesReceived < wanted) {
                char byte;
                if (::read(fd_, &byte, 1) == 1) {
                    rxBuffer[bytesReceived++] = byte;
                } else {
                    ::usleep(1);
                    now = qorvex::getTimestamp();
                }
                if (now - t0 >= budget) break;
            }
        }
        return bytesReceived > 0;
    }

    uint64_t getId() override { return 0; }
    std::string getDeviceName() override { return path_; }
    void flushReceiveBuffer() override {
        ::usleep(1000);
        ::tcflush(fd_, TCOFLUSH);
    }

private:
    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
};

}  // namespace qbench
