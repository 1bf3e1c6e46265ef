// scripts/sim-run: the command sees a /dev/ttyACM0 that leads to the simulator, the
// stand-in device manager describes it, and the simulator's report follows the run. Also
// the kestrix-sim program alone: its report and image files after a signal, and as a job
// of an interactive shell, where its terminal must never stop it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulator.hpp"
#include "support/plain_host.hpp"

namespace {

struct RunResult {
    int status = -1;
    std::string output;
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string tempDir() {
    char tmpl[] = "/tmp/sim-run-test.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

// Runs sim-run with `options` before "--" and `command` after it, both already quoted.
RunResult simRun(const std::string& options, const std::string& command) {
    const std::string dir = tempDir();
    const std::string out = dir + "/out";
    const std::string cmd = std::string(QORVEX_SOURCE_DIR) + "/scripts/sim-run --sim-bin " +
                            quote(std::string(QORVEX_BINARY_DIR) + "/sim/kestrix-sim") + " " +
                            options + " -- " + command + " >" + quote(out) + " 2>&1 </dev/null";
    RunResult r;
    int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    r.output = ss.str();
    std::remove(out.c_str());
    ::rmdir(dir.c_str());
    return r;
}

bool namespacesAvailable() {
    const char* probe =
        ::geteuid() == 0 ? "unshare --mount true 2>/dev/null" : "unshare -rm true 2>/dev/null";
    return std::system(probe) == 0;
}

class SimRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!namespacesAvailable())
            GTEST_SKIP() << "no private mount namespaces here (unshare refused)";
    }
};

}  // namespace

TEST_F(SimRun, CommandSeesTheAdapterPort) {
    RunResult r = simRun("--sim '--serial SIMTEST42'",
                         quote("sh") + " -c " +
                             quote("test -L /dev/ttyACM0 && test -c /dev/ttyACM0 && "
                                   "udevadm info /dev/ttyACM0 && ! test -e /dev/ttyACM1 && "
                                   "echo pty=$KESTRIX_SIM_PTY"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("E: ID_VENDOR=Qorvelon\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("E: ID_MODEL=ZQ_USB-TO-CAN\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("E: ID_SERIAL_SHORT=SIMTEST42\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("pty=/dev/pts/"), std::string::npos) << r.output;
}

TEST_F(SimRun, StatusPassesThroughAndTheReportFollows) {
    const std::string dir = tempDir();
    const std::string report = dir + "/report";
    // The command sets the adapter to 8 Mbps through the port and reads the answer.
    RunResult r = simRun("--sim " + quote("--drives 21,22 --report " + report),
                         "sh -c " + quote("exec 3<>/dev/ttyACM0 && printf '\\002\\010' >&3 && "
                                          "head -c 6 <&3 | od -An -tx1 && exit 7"));
    EXPECT_EQ(r.status, 7) << r.output;
    EXPECT_NE(r.output.find("02 01 72 00 03 02"), std::string::npos) << r.output;
    auto rep = qtest::readSimReport(report);
    ASSERT_TRUE(rep.has_value()) << "the simulator has ended and written its report";
    EXPECT_EQ(rep->adapter["rate"], "8");
    EXPECT_EQ(rep->adapter["requests"], "1");
    ASSERT_EQ(rep->drives.size(), 2u);
    EXPECT_EQ(rep->drives[21]["mode"], "application");
    EXPECT_EQ(rep->drives[22]["verified"], "0");
    std::remove(report.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(SimRun, DrivesFollowTheCommandsRateAndAHangingCommandIsStopped) {
    const std::string dir = tempDir();
    const std::string report = dir + "/report";
    const auto start = std::chrono::steady_clock::now();
    RunResult r = simRun("--timeout 1 --sim " + quote("--report " + report),
                         "sh -c " + quote("sleep 60 # --baud 5M") + " --baud 5M");
    EXPECT_EQ(r.status, 124) << r.output;
    EXPECT_NE(r.output.find("timed out"), std::string::npos) << r.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    auto rep = qtest::readSimReport(report);
    ASSERT_TRUE(rep.has_value());
    ASSERT_EQ(rep->drives.size(), 3u) << "drives 10, 11 and 12 by default";
    for (auto& d : rep->drives) EXPECT_EQ(d.second["rate"], "5") << d.first;
    std::remove(report.c_str());
    ::rmdir(dir.c_str());
}

// The drives run at the rate the command names, in each of the forms tolvane and
// tornelctl take; without one, at 1 Mbps.
TEST_F(SimRun, DrivesRunAtTheRateTheCommandNames) {
    struct Row {
        const char* arguments;
        const char* rate;
    };
    const Row rows[] = {
        {"", "1"},
        {"--baud 2M", "2"},
        {"--rate 8M", "8"},
        {"--rate=5M", "5"},
        {"--port /dev/ttyACM0 --rate 2M list", "2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        const std::string dir = tempDir();
        const std::string report = dir + "/report";
        RunResult r = simRun("--sim " + quote("--report " + report),
                             std::string("true ") + row.arguments);
        EXPECT_EQ(r.status, 0) << r.output;
        auto rep = qtest::readSimReport(report);
        ASSERT_TRUE(rep.has_value());
        ASSERT_EQ(rep->drives.size(), 3u);
        for (auto& d : rep->drives) EXPECT_EQ(d.second["rate"], row.rate) << d.first;
        std::remove(report.c_str());
        ::rmdir(dir.c_str());
    }
}

// docs/simulator.md promises sim-run to an ordinary user wherever user namespaces are
// allowed. Run as root, the test becomes the unprivileged user "nobody" for it.
TEST(SimRunUnprivileged, OrdinaryUserGetsThePortToo) {
    if (::geteuid() != 0) {
        if (!namespacesAvailable()) GTEST_SKIP() << "no unprivileged user namespaces here";
    } else if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "setpriv is not installed, so the test cannot become another user";
    }
    const std::string asUser =
        ::geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    if (std::system((asUser + "unshare --map-root-user --mount true 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine does not allow unprivileged user namespaces";
    const std::string dir = tempDir();
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);  // the user writes its output there
    const std::string out = dir + "/out";
    const std::string cmd =
        asUser + "env TMPDIR=/tmp " + std::string(QORVEX_SOURCE_DIR) +
        "/scripts/sim-run --sim-bin " + quote(std::string(QORVEX_BINARY_DIR) + "/sim/kestrix-sim") +
        " -- sh -c " +
        quote(
            "test -c /dev/ttyACM0 && test -w /dev/null && udevadm info /dev/ttyACM0 && "
            "exec 3<>/dev/ttyACM0 && printf '\\002\\001' >&3 && head -c 2 <&3 | od -An -tx1") +
        " >" + quote(out) + " 2>&1 </dev/null";
    const int rc = std::system(cmd.c_str());
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text.str();
    EXPECT_NE(text.str().find("E: ID_MODEL=ZQ_USB-TO-CAN"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("02 01"), std::string::npos) << text.str();
    std::remove(out.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(SimRun, SeveralAdaptersEachWithItsPortSerialAndReport) {
    const std::string dir = tempDir();
    // Each command talks to one port: the answer to a rate request names the adapter's
    // rate, so each simulator's report shows that it alone was reached.
    RunResult r = simRun(
        "--adapters 3 --sim-arg --report --sim-arg " + quote(dir + "/report%n"),
        "sh -c " + quote("for i in 0 1 2; do udevadm info /dev/ttyACM$i | grep SERIAL; done; "
                         "! test -e /dev/ttyACM3 && exec 3<>/dev/ttyACM2 && "
                         "printf '\\002\\005' >&3 && head -c 6 <&3 >/dev/null"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(
                  "ID_SERIAL_SHORT=KX0001\nE: ID_SERIAL_SHORT=KX0002\nE: ID_SERIAL_SHORT=KX0003\n"),
              std::string::npos)
        << r.output;
    for (int k = 0; k < 3; ++k) {
        const std::string report = dir + "/report" + std::to_string(k);
        auto rep = qtest::readSimReport(report);
        ASSERT_TRUE(rep.has_value()) << report;
        EXPECT_EQ(rep->adapter["serial"], "KX000" + std::to_string(k + 1));
        EXPECT_EQ(rep->adapter["requests"], k == 2 ? "1" : "0") << k;
        EXPECT_EQ(rep->adapter["rate"], k == 2 ? "5" : "1") << k;
        std::remove(report.c_str());
    }
    ::rmdir(dir.c_str());
}

TEST_F(SimRun, BadSimulatorOptionsFailClearly) {
    RunResult r = simRun("--sim '--rate 3'", "true");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("bad --rate"), std::string::npos) << r.output;
}

// Started with standard input closed, the program must not take descriptor 0 for its
// own use (it would then watch its signal pipe or pty as its input): a closed input is
// an input at its end, so it stops at once and writes its report.
TEST(SimProgram, ClosedStandardInputEndsItLikeTheEndOfInput) {
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    const std::string report = dir + "/report";
    const std::string cmd = "timeout 60 " +
                            quote(std::string(QORVEX_BINARY_DIR) + "/sim/kestrix-sim") +
                            " --drives 10 --report " + quote(report) + " <&- >/dev/null";
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
    auto rep = qtest::readSimReport(report);
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->drives.count(10), 1u);
    std::remove(report.c_str());
    ::rmdir(dir.c_str());
}

// The program alone: serves until a termination signal, then writes its report and the
// images it received.
TEST(SimProgram, ReportAndImagesAfterASignal) {
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    const std::string program = std::string(QORVEX_BINARY_DIR) + "/sim/kestrix-sim";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(program.c_str(), program.c_str(), "--drives", "10", "--bootloader", "10",
                "--no-stdin", "--report", (dir + "/report").c_str(), "--image-dir", dir.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    ASSERT_NE(lines, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr) << "the program printed its pty";
    std::string first(line);
    ASSERT_EQ(first.rfind("PTY /dev/pts/", 0), 0u) << first;
    const std::string pty = first.substr(4, first.size() - 5);

    ksim::Bytes page(2048);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i ^ (i >> 8));
    {
        qtest::SimHost host(pty);
        auto send = [&](ksim::Bytes data) {
            ksim::Bytes f(5 + data.size());
            f[0] = 4;
            f[1] = uint8_t(data.size());
            f[2] = 97;
            f[3] = 10;
            std::copy(data.begin(), data.end(), f.begin() + 5);
            ksim::Bytes a = host.exchange(f, 66);
            return a.size() == 66 && a[1] == 1 && a[2] == 'O' && a[3] == 'K';
        };
        EXPECT_TRUE(send({0xA1, 0x00, 0x50, 0x00, 0x08}));
        EXPECT_TRUE(send({0xA2, 0, 0, 0, 0}));
        for (size_t k = 0; k < 32; ++k)
            EXPECT_TRUE(
                send(ksim::Bytes(page.begin() + long(64 * k), page.begin() + long(64 * k + 64))));
        uint32_t c = ksim::crc32Mpeg2(page.data(), page.size());
        EXPECT_TRUE(send({0xA4, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)}));
        EXPECT_TRUE(send({0xA3, 0, 0, 0, 0}));
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::fclose(lines);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto rep = qtest::readSimReport(dir + "/report");
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->drives[10]["verified"], "1");
    EXPECT_EQ(rep->drives[10]["pages"], "1");
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08x", unsigned(ksim::crc32Mpeg2(page.data(), page.size())));
    EXPECT_EQ(rep->drives[10]["image_crc"], crc);
    std::ifstream image(dir + "/drive-10.bin", std::ios::binary);
    ksim::Bytes got((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, page);
    std::remove((dir + "/report").c_str());
    std::remove((dir + "/drive-10.bin").c_str());
    ::rmdir(dir.c_str());
}

namespace {

// A pty that is the controlling terminal of a session of its own, led by a stand-in
// shell that starts kestrix-sim as a job in a process group of its own (as `&` does),
// and on the test's word moves it to the foreground (as `fg` does) or reports the next
// change of its state (waitpid with WUNTRACED, so a stop by the terminal shows).
class ShellJob {
public:
    ShellJob(const std::vector<std::string>& args, bool tostop) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0)
            return;
        int command[2], report[2];
        if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
        const std::string program = std::string(QORVEX_BINARY_DIR) + "/sim/kestrix-sim";
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        shell_ = ::fork();
        if (shell_ == 0) {
            ::close(command[1]);
            ::close(report[0]);
            runShell(name, program, argv, tostop, command[0], report[1]);
        }
        ::close(command[0]);
        ::close(report[1]);
        command_ = command[1];
        report_ = report[0];
        int pid = 0;
        if (readAll(&pid, sizeof pid)) sim_ = pid;
    }

    ~ShellJob() {
        if (sim_ > 0) ::kill(sim_, SIGKILL);
        if (shell_ > 0) {
            ::kill(shell_, SIGKILL);
            ::waitpid(shell_, nullptr, 0);
        }
        for (int fd : {master_, command_, report_})
            if (fd >= 0) ::close(fd);
    }

    bool started() const { return sim_ > 0; }
    pid_t sim() const { return sim_; }
    int terminal() const { return master_; }

    // What the user types at the terminal.
    bool type(const std::string& text) {
        return ::write(master_, text.data(), text.size()) == ssize_t(text.size());
    }

    // The terminal's output up to and including a line that starts with `prefix`.
    std::string outputThrough(const std::string& prefix) {
        std::string seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            const size_t at = seen.find(prefix);
            if (at != std::string::npos && seen.find('\n', at) != std::string::npos) break;
            pollfd p = {master_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, size_t(n));
        }
        return seen;
    }

    void foreground() { tell('f'); }

    // The simulator's next change of state as waitpid gives it; nothing within the bound
    // is reported as an empty value.
    std::optional<int> nextState(std::chrono::seconds bound = std::chrono::seconds(10)) {
        tell('w');
        pollfd p = {report_, POLLIN, 0};
        if (::poll(&p, 1, int(std::chrono::milliseconds(bound).count())) <= 0) return {};
        int status = 0;
        if (!readAll(&status, sizeof status)) return {};
        if (WIFEXITED(status) || WIFSIGNALED(status)) sim_ = -1;
        return status;
    }

private:
    [[noreturn]] static void runShell(const char* terminal, const std::string& program,
                                      const std::vector<std::string>& argv, bool tostop,
                                      int command, int report) {
        ::setsid();
        const int tty = ::open(terminal, O_RDWR);
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(1);
        termios tio{};
        ::tcgetattr(tty, &tio);
        if (tostop) tio.c_lflag |= TOSTOP;
        ::tcsetattr(tty, TCSANOW, &tio);
        const pid_t sim = ::fork();
        if (sim == 0) {
            ::setpgid(0, 0);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(tty, fd);
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            ::execv(program.c_str(), a.data());
            ::_exit(127);
        }
        ::setpgid(sim, sim);  // both sides, so that neither order of the two can race
        int pid = sim;
        if (::write(report, &pid, sizeof pid) != ssize_t(sizeof pid)) ::_exit(1);
        char c = 0;
        while (::read(command, &c, 1) == 1) {
            int status = 0;
            if (c == 'f') {
                // A stop before the move is still reported: a continued job hides it.
                if (::waitpid(sim, &status, WNOHANG | WUNTRACED) == sim &&
                    ::write(report, &status, sizeof status) != ssize_t(sizeof status))
                    ::_exit(1);
                ::signal(SIGTTOU, SIG_IGN);
                ::tcsetpgrp(tty, sim);
                ::kill(-sim, SIGCONT);
            } else if (::waitpid(sim, &status, WUNTRACED) == sim) {
                if (::write(report, &status, sizeof status) != ssize_t(sizeof status)) ::_exit(1);
                if (WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
            }
        }
        ::_exit(0);
    }

    void tell(char c) { ASSERT_EQ(::write(command_, &c, 1), 1); }

    bool readAll(void* to, size_t size) {
        auto* p = static_cast<char*>(to);
        for (size_t done = 0; done < size;) {
            pollfd fd = {report_, POLLIN, 0};
            if (::poll(&fd, 1, 10000) <= 0) return false;
            const ssize_t n = ::read(report_, p + done, size - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

    int master_ = -1;
    int command_ = -1;
    int report_ = -1;
    pid_t shell_ = -1;
    pid_t sim_ = -1;
};

std::string describe(int status) {
    if (WIFSTOPPED(status)) return "stopped by signal " + std::to_string(WSTOPSIG(status));
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "continued";
}

}  // namespace

// `kestrix-sim --drives 10,11 &` in an interactive shell, then a command typed at the
// prompt: the job is never stopped by its terminal (neither by reading what is typed nor,
// under `stty tostop`, by printing its port), answers on its port, and ends at once and
// in order on each termination signal, or, moved to the foreground, at Ctrl-D. The port
// is given back: the host's end sees the hang-up.
TEST(SimProgram, AsAShellJobItIsNeverStoppedByTheTerminalAndEndsOnRequest) {
    struct Row {
        const char* name;
        bool tostop;
        int signal;  // 0: moved to the foreground and ended by Ctrl-D
    };
    const Row rows[] = {
        {"background, SIGTERM", false, SIGTERM},
        {"background under tostop, SIGINT", true, SIGINT},
        {"background, SIGHUP", false, SIGHUP},
        {"fg, then Ctrl-D", true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShellJob job({"--drives", "10,11"}, row.tostop);
        ASSERT_TRUE(job.started());
        const std::string out = job.outputThrough("SERIAL ");
        const size_t at = out.find("PTY ");
        ASSERT_NE(at, std::string::npos) << "the job printed no port: " << out;
        const std::string pty = out.substr(at + 4, out.find_first_of("\r\n", at) - at - 4);
        // The user types the next command while the job runs.
        ASSERT_TRUE(job.type("tornelctl --port " + pty + " watch 10 11\n"));
        {
            qtest::SimHost host(pty);
            const ksim::Bytes answer = host.exchange({2, 1}, 6);
            ASSERT_EQ(answer.size(), 6u) << "the job answers on its port";
            EXPECT_EQ(answer[0], 2);
            const auto start = std::chrono::steady_clock::now();
            if (row.signal != 0) {
                ASSERT_EQ(::kill(job.sim(), row.signal), 0);
            } else {
                job.foreground();
                ASSERT_TRUE(job.type("\x04"));
            }
            const std::optional<int> state = job.nextState();
            ASSERT_TRUE(state.has_value()) << "the job did not end within 10 s";
            EXPECT_TRUE(WIFEXITED(*state) && WEXITSTATUS(*state) == 0) << describe(*state);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            pollfd p = {host.fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            EXPECT_TRUE(p.revents & POLLHUP) << "the port is still held";
        }
    }
}
