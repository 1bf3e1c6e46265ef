// The real tolvane program as a process among others, against the simulated adapter
// (scripts/sim-run): command lines that must not reach a drive, a second program on the
// adapter, closed standard descriptors, and signals at every stage of a run.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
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

}  // namespace
