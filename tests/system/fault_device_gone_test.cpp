// The adapter disappearing (cable pulled: the port hangs up, writes fail with EIO) at
// different moments of a run of the real tolvane program, started from a terminal:
// the run ends at once with the transport's messages and then the fatal-error rule or
// the run's failure line, status 255, never going round on failed writes, and the
// user's terminal is left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/terminal_run.hpp"
#include "support/tool_on_sim.hpp"

namespace {

const qtest::BuildTree kBuild{QORVEX_SOURCE_DIR, QORVEX_BINARY_DIR};

struct Case {
    const char* name;
    std::vector<std::string> sim;
    std::vector<std::string> tool;
    const char* lastWords;  // the line that ends the run
};

const std::string kFatal = "Fatal communication error!\n";
const std::string kSingleFailed =
    "[KESTRIX] Update failed. Please check the connections and try again.\n";

const Case kCases[] = {
    {"wait run, gone while detecting the bootloader",
     {"--drives", "10", "--bootloader", "10", "--fault", "step:init/disconnect"},
     {"--id", "10", "--baud", "1M", "--wait"},
     "Fatal communication error!\n"},
    {"wait run, gone in the middle of a page",
     {"--drives", "10", "--bootloader", "10", "--fault", "step:data:3:5/disconnect"},
     {"--id", "10", "--baud", "1M", "--wait"},
     "Fatal communication error!\n"},
    {"single run, gone in the middle of a page",
     {"--drives", "10", "--fault", "step:data:7:17/disconnect"},
     {"--id", "10", "--baud", "1M"},
     "[KESTRIX] Update failed. Please check the connections and try again.\n"},
    {"single run, gone at the rate command of start-up",
     {"--drives", "10", "--fault", "cmd:rate/disconnect"},
     {"--id", "10", "--baud", "1M"},
     "[KESTRIX] Failed to set up Kestrix baudrate @1Mbps!"},
    {"all drives, gone in the middle of the second drive",
     {"--drives", "10,11,12", "--fault", "step:data:7:17@11/disconnect"},
     {"--all", "--baud", "1M"},
     "Fatal communication error!\n"},
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(DeviceGone, RunEndsAtOnceAndTheTerminalIsLeftAsItWas) {
    const std::string reason = qtest::simRunUnavailable(kBuild);
    if (!reason.empty()) {
        if (std::getenv("CI")) FAIL() << reason;
        GTEST_SKIP() << reason;
    }
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/bin/bash",        kBuild.simRun(), "--sim-bin",
                                         kBuild.simulator(), "--timeout",     "60"};
        for (const std::string& a : c.sim) {
            argv.push_back("--sim-arg");
            argv.push_back(a);
        }
        argv.push_back("--");
        argv.push_back(kBuild.tool());
        argv.insert(argv.end(), c.tool.begin(), c.tool.end());

        const auto start = std::chrono::steady_clock::now();
        const qtest::TerminalRun run = qtest::runOnTerminal(argv, 90);
        const auto took = std::chrono::steady_clock::now() - start;
        std::string out = run.output;
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        SCOPED_TRACE("output:\n" + out);

        EXPECT_FALSE(run.boundReached);
        EXPECT_EQ(run.status, 255);
        // Well inside the run's own timeouts: nothing waits on a port that is gone.
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_NE(out.find(c.lastWords), std::string::npos);
        EXPECT_EQ(out.find("[KESTRIX] Flashing Complete."), std::string::npos);
        // Failed writes are reported a few times at most, not for ever.
        EXPECT_LE(count(out, "[USB] "), 8u);
        EXPECT_LE(count(out, "[KESTRIX] Please power-cycle the drive..."), 2u);
        EXPECT_TRUE(qtest::sameUserSettings(run.before, run.after));
    }
}

}  // namespace
