#pragma once
// Serves a Simulator on a pseudo-terminal, the way the adapter's USB or UART port
// would: the host opens slavePath() and talks; a thread of this object reads the master
// side, cuts requests out of the byte stream by their structure, hands them to the
// simulator and writes the answers back (after their delay, without blocking the next
// read).
//
// Framing::Bare is the USB link (frames as they are). Framing::Crc is the UART link:
// every request carries a 4-byte CRC-32/MPEG-2 trailer, least significant byte first,
// and requests whose trailer is wrong are dropped; every answer gets one. The host's
// 0x55 0x55 greeting on the UART link is ignored.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "sim/simulator.hpp"

namespace ksim {

class PtyLink {
public:
    // Opens the pty pair (slave in raw mode) and starts serving. Throws
    // std::system_error when no pty can be had.
    explicit PtyLink(Simulator& sim, Framing framing = Framing::Bare);
    // Stops the thread and closes both ends.
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Path of the slave side, e.g. /dev/pts/3, for the host to open.
    const std::string& slavePath() const { return slavePath_; }
    Framing framing() const { return framing_; }

    // The device disappears: closes the master side (and this object's hold on the
    // slave), so the host's reads and writes fail with EIO. Returns once it is closed.
    void disconnect();
    bool connected() const { return connected_.load(); }

    // Bytes dropped because they could not start a request or failed their trailer.
    uint64_t droppedBytes() const { return dropped_.load(); }

private:
    void run();
    void wake();

    Simulator& sim_;
    const Framing framing_;
    std::string slavePath_;
    // Descriptors are created before the thread starts and closed by the thread
    // (disconnect) or after it has been joined (destructor).
    int master_ = -1;
    int slave_ = -1;     // kept open so the master never sees a hang-up between hosts
    int wakeRead_ = -1;  // self-pipe: stop and disconnect requests to the thread
    int wakeWrite_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> disconnectRequested_{false};
    std::atomic<bool> connected_{true};
    std::atomic<uint64_t> dropped_{0};
    std::mutex closedMutex_;
    std::condition_variable closedCv_;
    std::thread thread_;  // last: starts after every member above is ready
};

}  // namespace ksim
