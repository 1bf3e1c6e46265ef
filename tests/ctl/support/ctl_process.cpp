/*
 * Starts a program as a child in its own process group, with stdin from /dev/null, stderr on a
 * pipe and stdout on a pipe or on a pseudo-terminal of a given width. A reader thread polls both
 * streams, appends what arrives to shared buffers under a mutex and notifies a condition variable
 * on each read and once more when both have closed. finish waits for that close, kills the whole
 * group if time runs out, reaps the child and stores status and output in a Result that later
 * calls return unchanged. Helpers run the tool, read files, make and remove temporary directories
 * and probe for namespaces.
 */
#include "support/ctl_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/exec_args.hpp"

namespace ctltest {

std::string toolPath() { return TORNELCTL_PATH; }
std::string simulatorPath() { return KESTRIX_SIM_PATH; }
std::string sourceDir() { return QORVEX_SOURCE_DIR; }

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 int terminalColumns) {
    // The argument and environment arrays are built here, before fork, and the child only uses
    // them.
    const qtest::ExecArgs exec(argv, env);

    int out[2], err[2];
    // With columns given, stdout is the slave side of a pty sized 40 rows by that many columns, so
    // the tool sees a terminal; stderr stays a pipe either way.
    if (terminalColumns > 0) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = static_cast<unsigned short>(terminalColumns);
        if (openpty(&out[0], &out[1], nullptr, nullptr, &size) != 0)
            throw std::runtime_error("openpty failed");
        // openpty takes no close-on-exec flag, so it is set here; the dup2 copies in the child
        // lack the flag, so only stdout and stderr reach the new program.
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        fcntl(out[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Its own group lets finish kill the tool and anything it started with one kill on the
        // negative pid.
        setpgid(0, 0);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        execve(exec.argv()[0], exec.argv(), exec.envp());
        // 127 reports a failed exec as an ordinary exit status.
        _exit(127);
    }
    // The parent drops its write ends; holding them would keep the reader from ever seeing end of
    // file.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    reader_ = std::thread(&Process::drain, this);
}

Process::~Process() {
    if (!finished_) finish(std::chrono::seconds(0));
}

void Process::drain() {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // Counts streams still open; a read returning zero or an error closes one, as a pty master
    // does once the child side is gone.
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t n = read(p.fd, buffer, sizeof buffer);
            // An interrupted read is retried on the next poll.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --open;
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                (p.fd == outFd_ ? out_ : err_).append(buffer, static_cast<size_t>(n));
            }
            drained_.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set only after both streams have ended; finish and waitForOutput wait on this.
        closed_ = true;
    }
    drained_.notify_all();
}

void Process::signal(int signalNumber) {
    // A reaped pid may already name another process, so nothing is sent after finish.
    if (pid_ > 0 && !finished_) kill(pid_, signalNumber);
}

std::string Process::outSoFar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

bool Process::waitForOutput(const std::string& text, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False when the stream closed or time ran out without the text appearing.
    return drained_.wait_for(lock, bound, [&] { return closed_ || has(out_, text); }) &&
           has(out_, text);
}

bool Process::waitUntilCatching(int signalNumber, std::chrono::seconds bound) {
    // The kernel tells no one when a handler is installed; its mask in /proc is looked
    // at until it shows, a millisecond apart.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // SigCgt is a hex mask in which signal n is bit n-1: SIGINT, 2, is bit 1, value 0x2.
    const unsigned long long bit = 1ull << (signalNumber - 1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigCgt:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) & bit) != 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

Result Process::finish(std::chrono::seconds bound) {
    // Later calls, the destructor's among them, return the stored result.
    if (finished_) return result_;
    {
        // The pipes end when the process and everything it started are gone.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!drained_.wait_for(lock, bound, [this] { return closed_; })) {
            result_.timedOut = true;
            // Killing the group closes the pipes, so the reader ends and waitpid below returns.
            kill(-pid_, SIGKILL);
        }
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reader_.join();
    finished_ = true;
    // Death by signal is reported as shells do: SIGTERM, 15, gives 143.
    result_.status = WIFEXITED(status)     ? WEXITSTATUS(status)
                     : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                           : -1;
    std::lock_guard<std::mutex> lock(mutex_);
    result_.out = out_;
    result_.err = err_;
    return result_;
}

Result runToolOnTerminal(const std::vector<std::string>& args, int columns) {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process process(argv, {}, columns);
    return process.finish(std::chrono::seconds(120));
}

Result runTool(const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::chrono::seconds bound) {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process process(argv, env);
    return process.finish(bound);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TempDir::TempDir() {
    char pattern[] = "/tmp/tornelctl-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    if (DIR* d = opendir(path_.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(path_.c_str());
}

bool namespacesAvailable() {
    // As root a private mount namespace is tried directly; otherwise a user namespace mapped to
    // root comes first. True only when the command exits 0.
    const char* probe = geteuid() == 0 ? "unshare --mount --propagation private true 2>/dev/null"
                                       : "unshare --map-root-user --mount true 2>/dev/null";
    return std::system(probe) == 0;
}

}  // namespace ctltest
