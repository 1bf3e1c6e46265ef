#include "transport/child_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <qorvex/transport/stop_request.hpp>

extern char** environ;

namespace qorvex {
namespace {

using Clock = std::chrono::steady_clock;

// Longest pause between two looks at the stop flag: the signal that set it may have
// been taken by another thread, and then nothing interrupts the wait here.
constexpr int kTickMs = 20;
// How long a killed program is given to be reaped. SIGKILL takes effect at once unless
// the program is stuck inside the kernel; then it is left behind rather than waited for.
constexpr auto kReapGrace = std::chrono::milliseconds(100);

[[noreturn]] void cannotStart() { throw std::runtime_error("popen() failed!"); }

// Keeps `fd` clear of descriptors 0-2, so that handing it to the child as its standard
// output is never a dup2 onto itself (which would leave it closing on exec).
int aboveStandard(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// A descriptor that becomes readable when the process ends (Linux 5.3 on), or -1.
int processFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int decodeStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

int msUntil(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count() + 1));
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSettings {
public:
    explicit SpawnSettings(int outputFd) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
        // A group of its own: it can be killed with everything it started, and a Ctrl-C
        // at the terminal reaches the caller, which then decides.
        posix_spawnattr_setpgroup(&attributes_, 0);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes_, &signals);
        for (const int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
        posix_spawnattr_setsigdefault(&attributes_, &signals);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSettings() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

ChildOutcome runChildProgram(const std::string& command, bool takeOutput,
                             std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;

    int readFd = -1;
    int writeFd = -1;
    if (takeOutput) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) cannotStart();
        readFd = aboveStandard(fds[0]);
        writeFd = aboveStandard(fds[1]);
        if (readFd < 0 || writeFd < 0) {
            if (readFd >= 0) close(readFd);
            if (writeFd >= 0) close(writeFd);
            cannotStart();
        }
    }

    pid_t pid = -1;
    int spawnError = 0;
    {
        const SpawnSettings settings(writeFd);
        std::string text = command;
        char shell[] = "sh";
        char option[] = "-c";
        char* argv[] = {shell, option, text.data(), nullptr};
        spawnError =
            posix_spawn(&pid, "/bin/sh", settings.actions(), settings.attributes(), argv, environ);
    }
    if (writeFd >= 0) close(writeFd);
    if (spawnError != 0) {
        if (readFd >= 0) close(readFd);
        cannotStart();
    }

    ChildOutcome outcome;
    const int pidFd = processFd(pid);
    bool exited = false;
    bool statusKnown = false;
    int waitStatus = 0;
    bool killed = false;
    for (;;) {
        if (!exited) {
            const pid_t reaped = waitpid(pid, &waitStatus, WNOHANG);
            if (reaped == pid) {
                exited = true;
                statusKnown = true;
            } else if (reaped < 0 && errno != EINTR) {
                exited = true;  // reaped elsewhere (SIGCHLD ignored): its status is lost
            }
        }
        if (exited && readFd < 0) break;
        if (stopRequested() || Clock::now() >= deadline) {
            killed = true;
            break;
        }

        pollfd fds[2];
        nfds_t count = 0;
        if (readFd >= 0) fds[count++] = {readFd, POLLIN, 0};
        if (!exited && pidFd >= 0) fds[count++] = {pidFd, POLLIN, 0};
        int timeoutMs = std::min(msUntil(deadline), kTickMs);
        // Without a process descriptor only a fresh look tells whether it has ended.
        if (!exited && pidFd < 0) timeoutMs = std::min(timeoutMs, 1);
        if (poll(fds, count, timeoutMs) < 0 && errno != EINTR)
            break;  // cannot wait: as killed below
        if (readFd >= 0 && fds[0].revents != 0) {
            char buffer[256];
            const ssize_t n = read(readFd, buffer, sizeof buffer);
            if (n > 0) {
                outcome.output.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(readFd);
                readFd = -1;
            }
        }
    }
    if (!exited || readFd >= 0) killed = true;

    if (killed) {
        // The shell and whatever it started, even when the shell itself has ended.
        kill(-pid, SIGKILL);
        const Clock::time_point reapBy = Clock::now() + kReapGrace;
        while (!exited) {
            const pid_t reaped = waitpid(pid, &waitStatus, WNOHANG);
            if (reaped == pid) {
                exited = true;
                statusKnown = true;
            } else if ((reaped < 0 && errno != EINTR) || Clock::now() >= reapBy) {
                break;
            } else {
                pollfd ended{pidFd, POLLIN, 0};
                poll(&ended, pidFd >= 0 ? 1 : 0,
                     std::min(msUntil(reapBy), pidFd >= 0 ? kTickMs : 1));
            }
        }
    }
    if (readFd >= 0) close(readFd);
    if (pidFd >= 0) close(pidFd);

    outcome.finished = !killed;
    outcome.status = statusKnown ? decodeStatus(waitStatus) : -1;
    return outcome;
}

}  // namespace qorvex
