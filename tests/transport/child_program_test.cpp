// The runner of the USB transport's external programs (udevadm, setserial): shell
// command lines with their output and status, a bound in time that kills a stuck one
// with everything it started, the process-wide stop request, and the failure to start.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/private_dev.hpp"
#include "transport/child_program.hpp"
#include <qorvex/transport/stop_request.hpp>
#include <qorvex/transport/usbDevice.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

volatile std::sig_atomic_t gStop = 0;
extern "C" void recordStop(int signalNumber) { gStop = signalNumber; }

// Points the library's stop request at gStop for one test, and SIGUSR1 at a handler
// that sets it, as the tool does for SIGINT and SIGTERM.
class StopFlag {
public:
    StopFlag() {
        gStop = 0;
        struct sigaction action {};
        action.sa_handler = recordStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &action, &saved_);
        qorvex::setStopRequestFlag(&gStop);
    }
    ~StopFlag() {
        qorvex::setStopRequestFlag(nullptr);
        sigaction(SIGUSR1, &saved_, nullptr);
        gStop = 0;
    }

private:
    struct sigaction saved_ {};
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True once process `pid` has ended (or never was), waiting at most `bound` for it.
bool endsWithin(pid_t pid, milliseconds bound) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(bound.count()));
    close(fd);
    return ready == 1;
}

TEST(ChildProgram, ShellCommandLineWithItsOutputAndStatus) {
    struct Row {
        const char* command;
        std::string output;
        int status;
    };
    const Row rows[] = {
        {"printf 'one\\ntwo\\n'; exit 3", "one\ntwo\n", 3},
        {"echo a | tr a b", "b\n", 0},
        {"echo hidden >/dev/null; echo shown 2>/dev/null", "shown\n", 0},
        {"cat", "", 0},  // standard input is /dev/null: nothing to wait for
        {"kill -TERM $$", "", 128 + SIGTERM},
        {"exec /nonexistent/program 2>/dev/null", "", 127},
    };
    for (const Row& row : rows) {
        const qorvex::ChildOutcome outcome = qorvex::runChildProgram(row.command, true);
        EXPECT_TRUE(outcome.finished) << row.command;
        EXPECT_EQ(outcome.output, row.output) << row.command;
        EXPECT_EQ(outcome.status, row.status) << row.command;
    }
    const std::string longLine(100000, 'x');  // many pieces of the pipe
    EXPECT_EQ(qorvex::runChildProgram("printf '" + longLine + "'", true).output, longLine);
}

// A stuck program is killed when its bound has passed, and so is what it started; the
// output it gave before counts for nothing, so the query reads as failed.
TEST(ChildProgram, StuckProgramIsKilledWithEverythingItStarted) {
    char dir[] = "/tmp/qorvex-child-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pids = std::string(dir) + "/pids";
    const qorvex::ChildOutcome outcome = qorvex::runChildProgram(
        "echo partial; sleep 300 & echo $$ $! >" + pids + "; sleep 300", true, milliseconds(300));
    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(outcome.status, 128 + SIGKILL);
    std::istringstream in(readText(pids));
    pid_t shell = 0;
    pid_t background = 0;
    ASSERT_TRUE(in >> shell >> background) << readText(pids);
    EXPECT_TRUE(endsWithin(shell, milliseconds(10000)));
    EXPECT_TRUE(endsWithin(background, milliseconds(10000)));
    std::remove(pids.c_str());
    rmdir(dir);
}

// A stop request (a signal whose handler sets the flag) ends the wait for a program
// long before its bound, and kills it.
TEST(ChildProgram, StopRequestKillsTheProgramAtOnce) {
    const StopFlag stop;
    const auto start = Clock::now();
    const qorvex::ChildOutcome outcome =
        qorvex::runChildProgram("kill -USR1 $PPID; sleep 300", true, milliseconds(120000));
    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(gStop, SIGUSR1);
    EXPECT_LT(Clock::now() - start, milliseconds(60000)) << "waited for the bound";
    // exec() reads a killed query as one that found nothing.
    EXPECT_EQ(exec("echo found"), "");
}

// The program does not inherit a caller's ignored SIGPIPE (a query tool would then
// run on into a closed pipe) nor its blocked signals.
TEST(ChildProgram, IgnoredAndBlockedSignalsAreNotPassedOn) {
    const auto run = qtest::runInChild([] {
        std::signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        std::printf("%s",
                    qorvex::runChildProgram("exec grep -E '^Sig(Ign|Blk)' /proc/self/status", true)
                        .output.c_str());
        return 0;
    });
    ASSERT_EQ(run.exitCode, 0) << run.problem;
    std::istringstream lines(run.out);
    std::string name;
    std::string mask;
    int seen = 0;
    while (lines >> name >> mask) {
        const unsigned long long bits = std::stoull(mask, nullptr, 16);
        if (name == "SigIgn:") {
            EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << run.out;
        } else if (name == "SigBlk:") {
            EXPECT_EQ(bits & (1ull << (SIGTERM - 1)), 0u) << run.out;
        }
        ++seen;
    }
    EXPECT_EQ(seen, 2) << run.out;
}

// A program that cannot be started (no descriptors left for its pipe) is the runtime
// error exec() has always thrown.
TEST(ChildProgram, ProgramThatCannotStartThrowsThePopenError) {
    const auto run = qtest::runInChild([] {
        rlimit saved{};
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return 3;
        const int firstFree = dup(0);
        close(firstFree);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(firstFree);
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return 3;
        std::string text = "nothing thrown";
        try {
            exec("echo never");
        } catch (const std::runtime_error& error) {
            // Descriptors back first: a sanitizer's runtime may need some to look at
            // the exception object.
            setrlimit(RLIMIT_NOFILE, &saved);
            text = error.what();
        }
        setrlimit(RLIMIT_NOFILE, &saved);
        std::cout << text << std::endl;
        return 0;
    });
    EXPECT_EQ(run.exitCode, 0) << run.problem;
    EXPECT_EQ(run.out, "popen() failed!\n");
}

}  // namespace
