// scripts/sim-run: the command sees a /dev/ttyACM0 that leads to the simulator, the
// stand-in device manager describes it, and the simulator's report follows the run.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/sim_host.hpp"

namespace {

struct RunResult {
    int status = -1;
    std::string output;
};

// Wraps a string in single quotes for sh and turns each embedded quote into '\'' ; for example
// it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// mkdtemp fills in the XXXXXX in place and creates the directory; an empty string is returned when
// it fails.
std::string tempDir() {
    char tmpl[] = "/tmp/sim-run-test.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

// Runs sim-run with `options` before "--" and `command` after it, both already quoted.
RunResult simRun(const std::string& options, const std::string& command) {
    // Standard output and error both go to one file inside a fresh directory, and stdin is
    // /dev/null so the command never waits on a terminal.
    const std::string dir = tempDir();
    const std::string out = dir + "/out";
    const std::string cmd = std::string(QORVEX_SOURCE_DIR) + "/scripts/sim-run --sim-bin " +
                            quote(std::string(QORVEX_BINARY_DIR) + "/sim/kestrix-sim") + " " + options +
                            " -- " + command + " >" + quote(out) + " 2>&1 </dev/null";
    RunResult r;
    int rc = std::system(cmd.c_str());
    // A command ended by a signal rather than an exit is reported as -1.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    r.output = ss.str();
    // The output file and its directory are removed once read, so each call leaves nothing behind
    // in /tmp.
    std::remove(out.c_str());
    ::rmdir(dir.c_str());
    return r;
}

bool namespacesAvailable() {
    // As root a plain mount namespace is tried; otherwise -r first maps the user to root in a new
    // user namespace. A zero exit from true means sim-run can make its private mounts, and SetUp
    // skips each test otherwise.
    const char* probe = ::geteuid() == 0 ? "unshare --mount true 2>/dev/null" : "unshare -rm true 2>/dev/null";
    return std::system(probe) == 0;
}

class SimRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!namespacesAvailable()) GTEST_SKIP() << "no private mount namespaces here (unshare refused)";
    }
};

}  // namespace

TEST_F(SimRun, CommandSeesTheAdapterPort) {
    // $KESTRIX_SIM_PTY sits inside single quotes, so only the inner sh expands it, from the
    // environment that sim-run gives the command.
    RunResult r = simRun("--sim '--serial SIMTEST42'",
                   quote("sh") + " -c " + quote("test -L /dev/ttyACM0 && test -c /dev/ttyACM0 && "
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
    // The command's own exit code 7 comes back as sim-run's status.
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
    // --timeout 1 stops the 60-second sleep, and 124 is the status expected when that happens.
    EXPECT_EQ(r.status, 124) << r.output;
    EXPECT_NE(r.output.find("timed out"), std::string::npos) << r.output;
    // Shows that the sleep was really cut short rather than run to the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    auto rep = qtest::readSimReport(report);
    ASSERT_TRUE(rep.has_value());
    ASSERT_EQ(rep->drives.size(), 3u) << "drives 10, 11 and 12 by default";
    for (auto& d : rep->drives) EXPECT_EQ(d.second["rate"], "5") << d.first;
    std::remove(report.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(SimRun, BadSimulatorOptionsFailClearly) {
    RunResult r = simRun("--sim '--rate 3'", "true");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("bad --rate"), std::string::npos) << r.output;
}
