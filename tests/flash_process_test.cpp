// The real tolvane program as a process among others, against the simulated adapter
// (scripts/sim-run): command lines that must not reach a drive, a second program on the
// adapter, closed standard descriptors, and signals at every stage of a run.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/flash_tool.hpp"
#include "support/sim_host.hpp"

namespace {

const qtest::BuildTree kBuild{QORVEX_SOURCE_DIR, QORVEX_BINARY_DIR};

// sim-run needs a private mount namespace; CI must have one.
void requireSimRun() {
    const std::string reason = qtest::simRunUnavailable(kBuild);
    if (reason.empty()) return;
    if (std::getenv("CI")) FAIL() << reason;
    GTEST_SKIP() << reason;
}

const std::string kWrongArguments = "Wrong arguments specified, please see ./Tolvane --help\n";

// An id whose low bits name drive 10 (2^32 + 10; -65526 is 0xffff000a) is refused
// before anything is opened: drive 10 is on the bus and would be the one hit.
TEST(ToolProcess, IdThatWrapsOntoAnotherDriveReachesNoDrive) {
    requireSimRun();
    for (const char* id : {"4294967306", "-65526"}) {
        qtest::ToolRun run;
        run.toolArgs = {"--id", id, "--baud", "1M"};
        const qtest::ToolResult result = qtest::runToolOnSimulator(kBuild, run);
        EXPECT_EQ(result.output, kWrongArguments) << id;
        EXPECT_EQ(result.status, 255) << id;
        const qtest::SimReport report = qtest::parseSimReport(result.report);
        EXPECT_EQ(report.adapter.count("requests") ? report.adapter.at("requests") : "?", "0")
            << id << "\n" << result.report;
        ASSERT_EQ(result.images.count(10), 1u) << id;
        EXPECT_TRUE(result.images.at(10).empty()) << id;
    }
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const std::string kInterrupted = "\n[KESTRIX] Interrupted.\n";

// Ctrl-C typed at a terminal signals every process of the foreground job: here sim-run,
// the simulator and the tool. The tool must get it and stop in order; the simulator
// must not (a simulator gone mid-page would look like an unplugged adapter).
TEST(ToolProcess, CtrlCAtTheTerminalReachesTheToolNotTheSimulator) {
    requireSimRun();
    qtest::ToolRun run;
    // Data frames answered 20 ms late: the upload is still under way at the signal.
    run.simArgs = {"--fault", "step:data/delay:20/always"};
    run.toolArgs = {"--id", "10", "--baud", "1M"};
    run.signalAfter = "Downloading... ";
    run.signal = SIGINT;
    run.signalGroup = true;
    const qtest::ToolResult result = qtest::runToolOnSimulator(kBuild, run);
    EXPECT_EQ(result.status, 130) << result.output;
    EXPECT_TRUE(endsWith(result.output, kInterrupted)) << result.output;
    EXPECT_EQ(result.output.find("[USB]"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Fatal"), std::string::npos) << result.output;
    const qtest::SimReport report = qtest::parseSimReport(result.report);
    ASSERT_EQ(report.drives.count(10), 1u) << result.report;
    EXPECT_EQ(report.drives.at(10).at("boots"), "0");
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch directory for one test, removed with what is in it.
class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/qorvex-process-XXXXXX";
        if (mkdtemp(name)) path_ = name;
        chmod(path_.c_str(), 0777);  // for sim-run's user when that is not root
    }
    ~ScratchDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A program started with standard output (or all three standard descriptors) closed
// must not take the adapter's port for one of them: its log would go into the adapter.
// Nor may the port leak into the programs it runs.
TEST(ToolProcess, ClosedStandardDescriptorsAndChildProgramsNeverGetThePort) {
    requireSimRun();
    struct Row {
        const char* name;
        const char* redirections;
    };
    const Row rows[] = {
        {"standard output closed", ">&-"},
        {"standard error closed", "2>&-"},
        {"all three closed", "<&- >&- 2>&-"},
    };
    for (const Row& row : rows) {
        ScratchDir scratch;
        const std::string fds = scratch.path() + "/fds";
        qtest::ToolRun run;
        run.toolArgs = {"--id", "10", "--baud", "1M"};
        run.launcher = {"/bin/sh", "-c", std::string("exec \"$@\" ") + row.redirections, "sh"};
        run.env = {"QORVEX_FAKE_FDS=" + fds};
        const qtest::ToolResult result = qtest::runToolOnSimulator(kBuild, run);
        EXPECT_EQ(result.status, 0) << row.name << "\n" << result.output;
        const qtest::SimReport report = qtest::parseSimReport(result.report);
        ASSERT_EQ(report.drives.count(10), 1u) << row.name << "\n" << result.report;
        EXPECT_EQ(report.drives.at(10).at("verified"), "1") << row.name << "\n" << result.report;
        EXPECT_EQ(report.drives.at(10).at("boots"), "1") << row.name << "\n" << result.report;
        const std::string inherited = readText(fds);
        EXPECT_NE(inherited.find("setserial"), std::string::npos) << row.name;
        EXPECT_EQ(inherited.find("/dev/pts/"), std::string::npos) << row.name << "\n" << inherited;
        EXPECT_EQ(inherited.find("ttyACM"), std::string::npos) << row.name << "\n" << inherited;
    }
}

}  // namespace
