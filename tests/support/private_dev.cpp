/*
 * Runs a test body in a forked child, optionally after giving that child its own mount namespace
 * with a private /dev built on a tmpfs. The parent reads the child's stdout and a control pipe on
 * which setup writes its failure reason, kills the child once the time bound passes, and turns the
 * exit status into a ChildRun: skipped, setup problem, timeout, signal or the body's exit code.
 */
#include "support/private_dev.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace qtest {
namespace {

// Exit codes the child uses when it never reached the body.
constexpr int kSetupSkipped = 201;
// These codes count as setup results only when the control pipe carried text; a body that exits
// 201 or 202 has already closed that pipe, so its code is reported as its own.
constexpr int kSetupFailed = 202;

void report(int fd, const std::string& text) {
    if (fd >= 0 && write(fd, text.data(), text.size()) < 0) {
        // Nothing more can be said: the exit code still tells the parent.
    }
}

std::string why(const std::string& step) { return step + ": " + std::strerror(errno); }

// Builds the private /dev; on failure writes the reason to `ctl` and returns an exit code.
int makePrivateDev(const std::map<std::string, std::string>& links, int ctl) {
    if (unshare(CLONE_NEWNS) != 0) {
        // EPERM, a process lacking the privilege, makes the run skipped rather than failed.
        const bool denied = errno == EPERM;
        report(ctl, why("unshare(CLONE_NEWNS)"));
        return denied ? kSetupSkipped : kSetupFailed;
    }
    // Marking every mount under / private keeps the mounts below from propagating back into the
    // parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        report(ctl, why("making / private"));
        return kSetupFailed;
    }
    char dirTemplate[] = "/tmp/qorvex-dev-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) {
        report(ctl, why("mkdtemp"));
        return kSetupFailed;
    }
    const std::string root = dir;
    // Once the directory exists, each failure detaches whatever is mounted on it and removes it
    // before returning the failure code.
    auto fail = [&](const std::string& step) {
        report(ctl, why(step));
        umount2(root.c_str(), MNT_DETACH);
        rmdir(root.c_str());
        return kSetupFailed;
    };
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return fail("tmpfs");

    // Each host node that exists is bind-mounted over an empty file created for it; absent ones
    // are left out.
    for (const char* node : {"null", "zero", "urandom", "tty"}) {
        const std::string source = std::string("/dev/") + node;
        if (access(source.c_str(), F_OK) != 0) continue;
        const std::string target = root + "/" + node;
        const int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0666);
        if (fd < 0) return fail("creating " + target);
        close(fd);
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return fail("binding " + source);
    }
    const std::string pts = root + "/pts";
    if (mkdir(pts.c_str(), 0755) != 0) return fail("mkdir pts");
    if (mount("/dev/pts", pts.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail("binding /dev/pts");
    const std::map<std::string, std::string> standard = {{"ptmx", "pts/ptmx"},
                                                         {"fd", "/proc/self/fd"},
                                                         {"stdin", "/proc/self/fd/0"},
                                                         {"stdout", "/proc/self/fd/1"},
                                                         {"stderr", "/proc/self/fd/2"}};
    // Names in links come after the standard ones, so a name that clashes with one of them fails
    // symlink and the setup.
    for (const auto* set : {&standard, &links})
        for (const auto& [name, target] : *set)
            if (symlink(target.c_str(), (root + "/" + name).c_str()) != 0)
                return fail("symlink " + name);

    // MS_MOVE places the finished tree over /dev in this namespace only.
    if (mount(root.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) return fail("moving to /dev");
    rmdir(root.c_str());  // only the empty mount point is left in the shared /tmp
    return 0;
}

ChildRun run(const std::function<int(int ctl)>& setup, const std::function<int()>& body,
             int boundMs) {
    ChildRun result;
    int outPipe[2];
    int ctlPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.problem = why("pipe");
        return result;
    }
    if (pipe2(ctlPipe, O_CLOEXEC) != 0) {
        result.problem = why("pipe");
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::cout.flush();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        result.problem = why("fork");
        for (int fd : {outPipe[0], outPipe[1], ctlPipe[0], ctlPipe[1]}) close(fd);
        return result;
    }
    if (pid == 0) {
        close(outPipe[0]);
        close(ctlPipe[0]);
        // Closing the control write end after setup lets the parent see end of file there.
        const int setupCode = setup(ctlPipe[1]);
        close(ctlPipe[1]);
        if (setupCode != 0) _exit(setupCode);
        // Only stdout goes to the pipe; stderr stays where the parent's points.
        dup2(outPipe[1], STDOUT_FILENO);  // dup2 clears close-on-exec on the copy
        close(outPipe[1]);
        // An exception escaping body leaves this 255.
        int code = 255;
        try {
            code = body();
        } catch (...) {
            std::cout << "[child] uncaught exception" << std::endl;
        }
        std::cout.flush();
        std::fflush(stdout);
        // _exit skips the copied atexit handlers and static destructors, so the parent's state is
        // not torn down twice.
        _exit(code);
    }
    close(outPipe[1]);
    close(ctlPipe[1]);

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    std::string ctl;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {ctlPipe[0], POLLIN, 0}};
    int openCount = 2;
    while (openCount > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        // On timeout the child is killed and reading stops; waitpid below still reaps it.
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : ctl).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openCount;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == kSetupSkipped && !ctl.empty()) {
            result.skipped = true;
            result.problem = ctl;
        } else if (code == kSetupFailed && !ctl.empty()) {
            result.problem = ctl;
        } else {
            result.exitCode = code;
        }
    } else if (result.problem.empty()) {
        result.problem = result.timedOut ? "child timed out" : "child killed by a signal";
    }
    return result;
}

}  // namespace

ChildRun runInPrivateDev(const std::map<std::string, std::string>& links,
                         const std::function<int()>& body, int boundMs) {
    return run([&](int ctl) { return makePrivateDev(links, ctl); }, body, boundMs);
}

ChildRun runInChild(const std::function<int()>& body, int boundMs) {
    // Setup always succeeds here, so the exit code comes from the body, or 255 when body throws.
    return run([](int) { return 0; }, body, boundMs);
}

}  // namespace qtest
