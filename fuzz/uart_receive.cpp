// UART receive with the CRC check: the input's bytes arrive on a real pseudo-terminal
// that UartDevice has open, sometimes behind a correct trailer, and are read by
// receive() or by an awaited transmit().

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <qorvex/transport/crc.hpp>
#include <qorvex/transport/uartDevice.hpp>

#include "fuzz/fuzz_quiet.hpp"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

struct Line {
    int master = -1;
    int slave = -1;  // our own hold on the device side, for flushing its input
    std::unique_ptr<UartDevice> uart;
};

Line& line() {
    static Line l = [] {
        Line made;
        made.master = posix_openpt(O_RDWR | O_NOCTTY);
        if (made.master < 0 || grantpt(made.master) != 0 || unlockpt(made.master) != 0)
            __builtin_trap();
        const std::string path = ptsname(made.master);
        made.slave = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (made.slave < 0) __builtin_trap();
        made.uart = std::make_unique<UartDevice>(path);
        fcntl(made.master, F_SETFL, fcntl(made.master, F_GETFL) | O_NONBLOCK);
        return made;
    }();
    return l;
}

// What the host wrote (greeting, requests) is of no interest here.
void drainMaster(int master) {
    char sink[4096];
    while (read(master, sink, sizeof sink) > 0) {
    }
}

// Writes all of `bytes` to the device side; the pty may take them in pieces when the
// kernel has not yet moved earlier bytes along. False when it would not take them.
bool writeAll(int master, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{master, POLLOUT, 0};
        if (poll(&p, 1, 1000) != 1) return false;
    }
    return true;
}

// Waits until the line discipline holds all `count` bytes, so a run does not depend
// on when the kernel moves them across; gives up after 100 ms (the line may hold back
// part of them), and the run goes on with what has come.
void awaitQueued(int slave, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < end) {
        int queued = 0;
        if (ioctl(slave, FIONREAD, &queued) != 0 || queued >= count) return;
        usleep(10);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qfuzz::silenceStdout();
    line();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Line& l = line();
    FuzzedDataProvider input(data, size);
    const int op = input.ConsumeIntegralInRange<int>(0, 1);
    const int responseLength = input.ConsumeIntegralInRange<int>(-4, 2100);
    const int timeoutMs = input.ConsumeIntegralInRange<int>(0, 1);
    const bool checkCrc = input.ConsumeBool();
    const bool addTrailer = input.ConsumeBool();
    std::string bytes = input.ConsumeRemainingBytesAsString();
    if (bytes.size() > 2044) bytes.resize(2044);
    if (addTrailer) {
        Crc crc;
        bytes.resize(bytes.size() + 4);
        crc.addCrcToBuf(bytes.data(), static_cast<unsigned>(bytes.size() - 4));
    }

    tcflush(l.slave, TCIFLUSH);
    if (!bytes.empty()) {
        if (!writeAll(l.master, bytes)) return 0;
        awaitQueued(l.slave, static_cast<int>(bytes.size()));
    }
    try {
        if (op == 0) {
            l.uart->receive(responseLength, timeoutMs, checkCrc, true);
        } else {
            char frame[16] = {4, 0, 0, 0};
            l.uart->transmit(frame, 4, true, timeoutMs, responseLength, true);
        }
    } catch (const char*) {
        // the fatal-error rule after a run of failed exchanges
    }
    const int32_t got = l.uart->getBytesReceived();
    if (got < 0 || got > qorvex::Bus::kRxBufferSize) __builtin_trap();
    drainMaster(l.master);
    return 0;
}
