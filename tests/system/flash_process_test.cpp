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

#include "support/tool_on_sim.hpp"
#include "support/plain_host.hpp"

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
            << id << "\n"
            << result.report;
        ASSERT_EQ(result.images.count(10), 1u) << id;
        EXPECT_TRUE(result.images.at(10).empty()) << id;
    }
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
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

// A second tolvane started while the first is writing drive 10 through the same
// adapter: the first flash must end complete and correct, and the second must leave
// the adapter alone, saying why, with status 255.
TEST(ToolProcess, SecondProgramOnTheAdapterLeavesAFlashInProgressAlone) {
    requireSimRun();
    ScratchDir scratch;
    qtest::ToolRun run;
    // Data frames answered 2 ms late: the first upload lasts a few seconds.
    run.simArgs = {"--fault", "step:data/delay:2/always"};
    run.toolArgs = {"--id", "10", "--baud", "1M"};
    run.env = {"OUT=" + scratch.path()};
    // The first tool runs as a co-process whose output the script reads up to the
    // start of its progress bar; the second then runs to its end; then the first.
    run.launcher = {"/bin/bash", "-c", R"(
        coproc FIRST { exec "$@"; }
        # Bash forgets the co-process's variables once it has ended: copies are kept.
        first_pid=$FIRST_PID
        exec {first_out}<&"${FIRST[0]}"
        seen=""
        while IFS= read -r -n 1 -d '' c <&"$first_out"; do
          seen+=$c
          [[ $seen == *"Downloading... "* ]] && break
        done
        "$@" >"$OUT/second"
        echo "second=$?"
        cat <&"$first_out" >"$OUT/first-rest"
        wait "$first_pid"
        echo "first=$?"
        printf '%s' "$seen" >"$OUT/first")",
                    "first-and-second"};
    const qtest::ToolResult result = qtest::runToolOnSimulator(kBuild, run);
    const std::string first =
        readText(scratch.path() + "/first") + readText(scratch.path() + "/first-rest");
    const std::string second = readText(scratch.path() + "/second");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "second=255\nfirst=0\n") << "first:\n"
                                                      << first << "\nsecond:\n"
                                                      << second;
    EXPECT_EQ(second, "[USB] The adapter at /dev/ttyACM0 is in use by another program.\n");
    EXPECT_TRUE(endsWith(first, "[KESTRIX] Flashing Complete.\n")) << first;
    const qtest::SimReport report = qtest::parseSimReport(result.report);
    ASSERT_EQ(report.drives.count(10), 1u) << result.report;
    EXPECT_EQ(report.drives.at(10).at("verified"), "1") << result.report;
    EXPECT_EQ(report.drives.at(10).at("boots"), "1") << result.report;
    EXPECT_EQ(report.drives.at(10).at("pages"), "43") << result.report;
}

// A stop request at a stage where the tool waits on something other than an upload
// exchange: a child program (setserial, udevadm) or the drive search. The run must end
// within 1 s of the signal, with the stop's status, before anything reached a drive.
TEST(ToolProcess, StopRequestEndsEveryStageWithinOneSecond) {
    requireSimRun();
    struct Row {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> simArgs;
        std::vector<std::string> toolArgs;
        std::string signalAfter;
        int signal;
        int status;
        int timeoutSeconds;
    };
    const Row rows[] = {
        // std::system ignored SIGINT while setserial ran: the run went on to flash.
        {"Ctrl-C while setserial runs",
         {"QORVEX_FAKE_SETSERIAL_DELAY=5"},
         {},
         {"--id", "10", "--baud", "1M"},
         "setserial (stand-in)",
         SIGINT,
         130,
         60},
        {"SIGTERM while a slow udevadm answers",
         {"QORVEX_FAKE_UDEVADM_DELAY=3"},
         {},
         {"--all", "--baud", "1M"},
         "udevadm (stand-in): info /dev/ttyACM0",
         SIGTERM,
         143,
         120},
        {"SIGTERM while udevadm is stuck",
         {"QORVEX_FAKE_UDEVADM_DELAY=600"},
         {},
         {"--id", "10", "--baud", "1M"},
         "udevadm (stand-in): info /dev/ttyACM0",
         SIGTERM,
         143,
         30},
        {"SIGHUP while setserial runs",
         {"QORVEX_FAKE_SETSERIAL_DELAY=5"},
         {},
         {"--id", "10", "--baud", "1M"},
         "setserial (stand-in)",
         SIGHUP,
         129,
         60},
        // The drive search waits up to 2 s for its answer.
        {"SIGTERM during an unanswered drive search",
         {},
         {"--fault", "cmd:ping/noanswer"},
         {"--all", "--baud", "1M"},
         "Starting pinging drives",
         SIGTERM,
         143,
         60},
    };
    for (const Row& row : rows) {
        qtest::ToolRun run;
        run.env = row.env;
        run.simArgs = row.simArgs;
        run.toolArgs = row.toolArgs;
        run.signalAfter = row.signalAfter;
        run.signal = row.signal;
        run.notesOnOutput = true;
        run.timeoutSeconds = row.timeoutSeconds;
        const qtest::ToolResult result = qtest::runToolOnSimulator(kBuild, run);
        EXPECT_EQ(result.status, row.status) << row.name << "\n" << result.output;
        EXPECT_TRUE(endsWith(result.output, kInterrupted)) << row.name << "\n" << result.output;
        EXPECT_GE(result.msFromSignalToLastOutput, 0) << row.name;
        EXPECT_LE(result.msFromSignalToLastOutput, 1000) << row.name;
        RecordProperty("stop_ms_row" + std::to_string(&row - rows),
                       static_cast<int>(result.msFromSignalToLastOutput));
        EXPECT_EQ(result.output.find("[USB]"), std::string::npos) << row.name << "\n"
                                                                  << result.output;
        EXPECT_EQ(result.output.find("Could not execute"), std::string::npos) << row.name;
        const qtest::SimReport report = qtest::parseSimReport(result.report);
        for (const auto& [id, drive] : report.drives) {
            EXPECT_EQ(drive.at("resets"), "0") << row.name << ": drive " << id;
            EXPECT_EQ(drive.at("pages"), "0") << row.name << ": drive " << id;
        }
    }
}

// A hang-up (terminal or ssh session closed) during an upload lets the drive being
// written finish, output that can no longer be written dropped, then ends the run as a
// stop does: status 129, the next drives untouched. Nothing dies mid-page.
TEST(ToolProcess, HangupFinishesTheCurrentDriveThenStops) {
    requireSimRun();
    struct Row {
        const char* name;
        std::vector<std::string> toolArgs;
        bool closeOutput;
        // The whole job gets the hang-up, as from a closed terminal (sim-run's
        // timeout too, which passes it on).
        bool wholeJob;
        const char* dataDelay;  // how late each data frame's answer comes
        std::string outputEnd;  // checked only while the output is read to its end
    };
    const Row rows[] = {
        {"single run, output still read",
         {"--id", "10", "--baud", "1M"},
         false,
         false,
         "step:data/delay:2/always",
         "[KESTRIX] Flashing Complete.\n" + kInterrupted},
        {"single run, terminal gone",
         {"--id", "10", "--baud", "1M"},
         true,
         false,
         "step:data/delay:2/always",
         ""},
        {"all drives, terminal gone",
         {"--all", "--baud", "1M"},
         true,
         false,
         "step:data/delay:2/always",
         ""},
        // The rest of the drive takes longer than the 5 s after which sim-run's
        // timeout used to kill the command once it had passed a signal on.
        {"all drives, the whole job hung up",
         {"--all", "--baud", "1M"},
         true,
         true,
         "step:data/delay:6/always",
         ""},
    };
    for (const Row& row : rows) {
        qtest::ToolRun run;
        // Data frames answered late: the upload lasts a few seconds.
        run.simArgs = {"--fault", row.dataDelay};
        run.toolArgs = row.toolArgs;
        run.signalAfter = "Downloading... ";
        run.signal = SIGHUP;
        run.signalGroup = row.wholeJob;
        run.closeOutput = row.closeOutput;
        const qtest::ToolResult result = qtest::runToolOnSimulator(kBuild, run);
        EXPECT_EQ(result.status, 129) << row.name << "\n" << result.output;
        if (!row.outputEnd.empty()) {
            EXPECT_TRUE(endsWith(result.output, row.outputEnd)) << row.name << "\n"
                                                                << result.output;
        }
        const qtest::SimReport report = qtest::parseSimReport(result.report);
        ASSERT_EQ(report.drives.size(), 3u) << row.name << "\n" << result.report;
        EXPECT_EQ(report.drives.at(10).at("pages"), "43") << row.name << "\n" << result.report;
        EXPECT_EQ(report.drives.at(10).at("verified"), "1") << row.name << "\n" << result.report;
        EXPECT_EQ(report.drives.at(10).at("boots"), "1") << row.name << "\n" << result.report;
        for (const unsigned id : {11u, 12u}) {
            EXPECT_EQ(report.drives.at(id).at("resets"), "0") << row.name << ": drive " << id;
        }
    }
}

// A closed pipe (tolvane --all --baud 1M | head -16) must not stop the run: the
// output is dropped, every drive is still written, and the run ends as it would have.
TEST(ToolProcess, ClosedOutputPipeNeverStopsAnUpload) {
    requireSimRun();
    qtest::ToolRun run;
    run.toolArgs = {"--all", "--baud", "1M"};
    run.signalAfter = "Downloading... ";
    run.closeOutput = true;
    const qtest::ToolResult result = qtest::runToolOnSimulator(kBuild, run);
    EXPECT_EQ(result.status, 0);
    const qtest::SimReport report = qtest::parseSimReport(result.report);
    ASSERT_EQ(report.drives.size(), 3u) << result.report;
    for (const auto& [id, drive] : report.drives) {
        EXPECT_EQ(drive.at("pages"), "43") << "drive " << id << "\n" << result.report;
        EXPECT_EQ(drive.at("verified"), "1") << "drive " << id;
        EXPECT_EQ(drive.at("boots"), "1") << "drive " << id;
    }
}

}  // namespace
