/*
 * Opens a pseudo-terminal pair at construction and lets the test act as the device on the master
 * side. send pushes whole byte runs, take reads against one overall deadline, quiet polls without
 * waiting, and hangUp closes the master. The slave descriptor stays open until destruction and is
 * closed after the master.
 */
#include "support/pty_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qtest {

PtyPeer::PtyPeer() {
    char name[256] = {};
    if (openpty(&masterFd_, &slaveFd_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // The line starts with the kernel's cooked defaults; the transport makes it raw.
    slavePath_ = name;
}

PtyPeer::~PtyPeer() {
    hangUp();
    if (slaveFd_ >= 0) close(slaveFd_);
}

void PtyPeer::send(const std::vector<unsigned char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Writes may be short, so the loop resumes at `done`: 10 bytes written as 6 then 4 take
        // two rounds.
        const ssize_t n = write(masterFd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("write to pty master failed");
        }
        done += static_cast<size_t>(n);
    }
}

void PtyPeer::send(const std::string& bytes) {
    send(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

std::vector<unsigned char> PtyPeer::take(size_t count, int boundMs) {
    std::vector<unsigned char> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The deadline is fixed once, and each poll gets only the time still left.
        if (left.count() <= 0) break;
        pollfd pfd{masterFd_, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        unsigned char buf[4096];
        // Reads are capped at the bytes still missing, so take never returns more than `count`:
        // with count 10 and 7 already read, at most 3 are read.
        const size_t want = std::min(sizeof buf, count - out.size());
        const ssize_t n = read(masterFd_, buf, want);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool PtyPeer::quiet() {
    pollfd pfd{masterFd_, POLLIN, 0};
    // A zero timeout makes poll return at once; only a result of 0 (nothing readable) gives true,
    // while data, a hang-up or an error give false.
    return poll(&pfd, 1, 0) == 0;
}

void PtyPeer::hangUp() {
    if (masterFd_ >= 0) close(masterFd_);
    // Marking the descriptor closed makes a second hangUp, such as the destructor's, do nothing.
    masterFd_ = -1;
}

}  // namespace qtest
