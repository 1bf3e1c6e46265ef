#pragma once
// The two peers the benchmark talks to over a pty, each in a process of its own so that
// the benchmark's resource usage is the host's alone:
// - EchoPeer: the cheapest possible device, a child that reads a request of fixed size
//   and writes an answer of fixed size at once; its round trip is the pty's floor.
// - SimProcess: the kestrix-sim program, the simulated adapter and drives.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qbench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

class EchoPeer {
public:
    // With `delayUs`, each answer is held back that long after its request has come,
    // like the simulator's bus-time model but with nothing else in between.
    EchoPeer(size_t requestBytes, size_t answerBytes, long delayUs = 0)
        : request_(requestBytes, 0x5A),
          answer_(answerBytes, 0x04),
          scratch_(requestBytes),
          delayNs_(delayUs * 1000) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("echo peer: no pty");
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0)
            throw std::runtime_error("echo peer: pty slave");
        ::cfmakeraw(&tio);  // blocking reads that return as soon as a byte is there
        ::tcsetattr(slave_, TCSANOW, &tio);

        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("echo peer: fork");
        if (child_ == 0) serve();  // never returns
        ::close(master_);
        master_ = -1;
    }
    ~EchoPeer() { stop(); }
    // Ends the child (its next read fails) and returns its CPU time and switches.
    const rusage& stop() {
        if (child_ > 0) {
            ::close(slave_);
            int status = 0;
            ::wait4(child_, &status, 0, &usage_);
            child_ = -1;
        }
        return usage_;
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    // How the host side waits for the answer.
    enum class HostWait {
        BlockingRead,   // the plainest host: blocking reads
        PollThenRead,   // ppoll(2) for input, then read(2), as the transports wait
        FlushPollRead,  // as PollThenRead, after dropping stale input (tcflush) as the
                        // transports do before a request that waits for its answer
    };

    // `count` request/answer round trips: one write, then reads until the whole answer
    // is there. Microseconds each.
    std::vector<double> roundTrips(size_t count, HostWait wait = HostWait::BlockingRead) {
        std::vector<double> times;
        times.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            if (wait == HostWait::FlushPollRead) ::tcflush(slave_, TCIFLUSH);
            if (::write(slave_, request_.data(), request_.size()) != ssize_t(request_.size()))
                throw std::runtime_error("echo peer: write");
            size_t got = 0;
            while (got < answer_.size()) {
                if (wait != HostWait::BlockingRead) {
                    pollfd p{slave_, POLLIN, 0};
                    const timespec bound{1, 0};
                    if (::ppoll(&p, 1, &bound, nullptr) <= 0)
                        throw std::runtime_error("echo peer: ppoll");
                }
                const ssize_t n = ::read(slave_, scratch_.data(), answer_.size() - got);
                if (n <= 0) throw std::runtime_error("echo peer: read");
                got += size_t(n);
            }
            times.push_back(micros(Clock::now() - t0));
        }
        return times;
    }

private:
    // The child: only read, write and _exit, as befits a child of a threaded process.
    [[noreturn]] void serve() {
        ::close(slave_);
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // the hold-back ends when due
        for (;;) {
            size_t got = 0;
            while (got < request_.size()) {
                const ssize_t n = ::read(master_, scratch_.data(), request_.size() - got);
                if (n <= 0) ::_exit(0);
                got += size_t(n);
            }
            if (delayNs_ > 0) {
                // As the simulator does: sleep until shortly before the answer is due,
                // wait out the rest on the clock.
                const long long due = nowNs() + delayNs_;
                const long long wake = due - kOnTimeMarginNs;
                if (wake > nowNs()) {
                    const timespec at{time_t(wake / 1000000000), long(wake % 1000000000)};
                    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
                    }
                }
                while (nowNs() < due) {
                }
            }
            if (::write(master_, answer_.data(), answer_.size()) != ssize_t(answer_.size()))
                ::_exit(1);
        }
    }

    static constexpr long long kOnTimeMarginNs = 150000;
    static long long nowNs() {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
    }

    std::vector<char> request_;
    std::vector<char> answer_;
    std::vector<char> scratch_;
    long delayNs_ = 0;
    rusage usage_{};
    int master_ = -1;
    int slave_ = -1;
    pid_t child_ = -1;
};

class SimProcess {
public:
    // Starts kestrix-sim with `args` (plus a report file) and waits for its pty path.
    explicit SimProcess(std::vector<std::string> args) {
        char reportName[] = "/tmp/qorvex-bench-report-XXXXXX";
        const int reportFd = ::mkstemp(reportName);
        if (reportFd < 0) throw std::runtime_error("simulator: no report file");
        ::close(reportFd);
        reportPath_ = reportName;
        args.insert(args.begin(), KESTRIX_SIM_PATH);
        args.push_back("--report");
        args.push_back(reportPath_);

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("simulator: pipe");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("simulator: fork");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];

        // "PTY <path>" is the program's first line.
        FILE* from = ::fdopen(out[0], "r");
        char line[256];
        while (from && std::fgets(line, sizeof line, from)) {
            std::string text(line);
            if (text.rfind("PTY ", 0) == 0) {
                ptyPath_ = text.substr(4, text.find_last_not_of("\r\n") - 3);
                break;
            }
        }
        if (from) std::fclose(from);
        if (ptyPath_.empty()) {
            stop();
            throw std::runtime_error("simulator: no pty path from " KESTRIX_SIM_PATH);
        }
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& ptyPath() const { return ptyPath_; }

    // Ends the program (end of its standard input) and returns the key=value pairs of
    // its report's adapter line.
    std::map<std::string, std::string> stop() {
        if (pid_ > 0) {
            ::close(stdin_);
            int status = 0;
            ::wait4(pid_, &status, 0, &usage_);
            pid_ = -1;
        }
        std::map<std::string, std::string> adapter;
        if (reportPath_.empty()) return adapter;
        std::ifstream report(reportPath_);
        std::string line;
        while (std::getline(report, line)) {
            if (line.rfind("adapter ", 0) != 0) continue;
            std::istringstream fields(line.substr(8));
            std::string field;
            while (fields >> field) {
                const size_t eq = field.find('=');
                if (eq != std::string::npos) adapter[field.substr(0, eq)] = field.substr(eq + 1);
            }
        }
        ::unlink(reportPath_.c_str());
        reportPath_.clear();
        return adapter;
    }

    // The simulator's own CPU time and context switches, once stop() has run.
    const rusage& usage() const { return usage_; }

private:
    pid_t pid_ = -1;
    rusage usage_{};
    int stdin_ = -1;
    std::string ptyPath_;
    std::string reportPath_;
};

}  // namespace qbench
