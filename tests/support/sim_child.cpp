/*
 * Runs a simulator in a forked child and talks to it over two pipes. The child writes the pty
 * slave path as one line, then blocks reading the control pipe. When the parent closes its end,
 * that read sees end of file, the link is torn down, and the child writes the simulator's report
 * and exits. The constructor reads the path line; stop() closes control, reads the report to end
 * of file and reaps the child.
 */
#include "support/sim_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <stdexcept>

#include "sim/pty_link.hpp"

namespace qtest {
namespace {

constexpr int kBoundMs = 10000;

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write returning 0 or less ends the attempt with false, without retrying.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads until end of file, or until `stopAt` has been seen when it is given, within
// kBoundMs overall.
std::string readFrom(int fd, char stopAt) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll error ends reading with whatever has arrived.
        if (::poll(&p, 1, int(left)) <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
        // stopAt 0 reads to end of file; with '\n' reading stops after the chunk holding it, so
        // text may run past the newline.
        if (stopAt != 0 && text.find(stopAt) != std::string::npos) break;
    }
    return text;
}

// Every path ends in _exit: 1 when the path could not be sent, 2 on an exception, 0 otherwise. The
// child never returns into the code it inherited, and no exit handlers run.
[[noreturn]] void runChild(const std::function<void(ksim::Simulator&)>& setUp,
                           ksim::Framing framing, int control, int replies) {
    try {
        ksim::Simulator sim;
        setUp(sim);
        std::string report;
        {
            ksim::PtyLink link(sim, framing);
            if (!writeAll(replies, link.slavePath() + "\n")) ::_exit(1);
            char b;
            // Blocks until the parent closes its control end (end of file) or the read fails.
            while (::read(control, &b, 1) > 0) {
            }
        }
        writeAll(replies, sim.report());
        ::_exit(0);
    } catch (const std::exception&) {
        ::_exit(2);
    }
}

}  // namespace

SimChild::SimChild(const std::function<void(ksim::Simulator&)>& setUp, ksim::Framing framing) {
    int control[2], replies[2];
    if (::pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        ::close(control[0]);
        ::close(control[1]);
        throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(control[1]);
        ::close(replies[0]);
        runChild(setUp, framing, control[0], replies[1]);
    }
    ::close(control[0]);
    ::close(replies[1]);
    control_ = control[1];
    replies_ = replies[0];
    // The descriptors are stored first so stop() closes them; with pid_ negative it skips waiting.
    if (pid_ < 0) {
        stop();
        throw std::runtime_error("fork");
    }
    const std::string line = readFrom(replies_, '\n');
    const size_t end = line.find('\n');
    if (end == std::string::npos) {
        stop();
        throw std::runtime_error("the simulator child reported no pty path");
    }
    // For "/dev/pts/4\n" the path is "/dev/pts/4".
    slavePath_ = line.substr(0, end);
}

SimChild::~SimChild() { stop(); }

std::string SimChild::stop() {
    std::string report;
    if (control_ >= 0) {
        ::close(control_);
        control_ = -1;
    }
    if (replies_ >= 0) {
        // The report ends when the child closes its end by exiting.
        report = readFrom(replies_, 0);
        ::close(replies_);
        replies_ = -1;
    }
    if (pid_ > 0) {
        // The child ends on its own once its control pipe is closed; one that hangs is
        // not left behind.
        int status = 0;
        // WNOHANG reaps a child that has already exited. One still running is killed only when it
        // gave no report, then waited for.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (report.empty()) ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    return report;
}

}  // namespace qtest
