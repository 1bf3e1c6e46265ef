// The real tolvane program against the simulated adapter, with one fault injected at
// each step of an upload: no crash, no hang, a clear message, status 255 for a failed
// single run (the summary and status 0 for --all), never "Flashing Complete." for a
// drive without the whole image accepted page by page; then a run with --wait brings
// the drive back to the whole, verified image. The drive's state carries over to the
// second run (bootloader or application) through the simulator's report. And an
// answer late just past the host's deadline at each step, under link latency.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/tool_on_sim.hpp"
#include "support/plain_host.hpp"
#include "upload/tornel_bin.hpp"

namespace {

const qtest::BuildTree kBuild{QORVEX_SOURCE_DIR, QORVEX_BINARY_DIR};
constexpr int kPages = 43;
// Longest a failing run may take: start-up, four init tries, one 500 ms timeout, the
// six exchanges of the fatal-error rule; far less in practice. A hang shows up here.
constexpr auto kRunBound = std::chrono::seconds(60);

const std::string kComplete = "[KESTRIX] Flashing Complete.\n";
const std::string kSingleFailed =
    "[KESTRIX] Update failed. Please check the connections and try again.\n";
const std::string kFatal = "Fatal communication error!\n";

void requireSimRun() {
    const std::string reason = qtest::simRunUnavailable(kBuild);
    if (reason.empty()) return;
    if (std::getenv("CI")) FAIL() << reason;
    GTEST_SKIP() << reason;
}

std::string expectedImage() {
    std::string image(reinterpret_cast<const char*>(tornel_bin), tornel_bin_len);
    image.resize(2048u * kPages, '\0');
    return image;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::map<std::string, std::string> driveState(const qtest::ToolResult& r, unsigned id) {
    const qtest::SimReport report = qtest::parseSimReport(r.report);
    const auto it = report.drives.find(id);
    return it == report.drives.end() ? std::map<std::string, std::string>{} : it->second;
}

// The whole image, every page accepted (the bootloader checks each page's CRC).
bool imageComplete(const qtest::ToolResult& r, unsigned id) {
    const auto state = driveState(r, id);
    const auto image = r.images.find(static_cast<int>(id));
    return state.count("pages") && state.at("pages") == std::to_string(kPages) &&
           image != r.images.end() && image->second == expectedImage();
}

struct Timed {
    qtest::ToolResult result;
    std::chrono::steady_clock::duration took;
};

Timed runTool(const qtest::ToolRun& run) {
    const auto start = std::chrono::steady_clock::now();
    Timed t{qtest::runToolOnSimulator(kBuild, run), {}};
    t.took = std::chrono::steady_clock::now() - start;
    return t;
}

// The user's way back: --wait, with the drive as the failed run left it; if it still
// runs its old firmware, the user power-cycles it while the tool waits (modelled by a
// power-cycle on the ninth init frame, after two full rounds of tries).
void expectRecoveryWithWait(const qtest::ToolResult& failed, unsigned id,
                            const std::vector<std::string>& drives) {
    std::vector<std::string> sim = drives;
    if (driveState(failed, id)["mode"] == "bootloader") {
        sim.push_back("--bootloader");
        sim.push_back(std::to_string(id));
    }
    sim.push_back("--fault");
    sim.push_back("step:init@" + std::to_string(id) + "/power-cycle/skip:8");
    qtest::ToolRun wait;
    wait.simArgs = sim;
    wait.toolArgs = {"--id", std::to_string(id), "--baud", "1M", "--wait"};
    wait.timeoutSeconds = 120;
    const Timed t = runTool(wait);
    SCOPED_TRACE("recovery run output:\n" + t.result.output);
    EXPECT_EQ(t.result.status, 0);
    EXPECT_TRUE(contains(t.result.output, kComplete));
    EXPECT_TRUE(imageComplete(t.result, id));
    EXPECT_EQ(driveState(t.result, id)["verified"], "1");
    EXPECT_EQ(driveState(t.result, id)["mode"], "application");
}

struct Step {
    const char* name;
    const char* match;
    // A lost or wrong answer here ends the upload (not so for the reset request, the
    // init, which is tried four times, and the boot command, whose answer is only
    // reported).
    bool critical;
};

const Step kSteps[] = {
    {"reset", "step:reset", false},        {"init", "step:init", false},
    {"pageprog", "step:pageprog", true},   {"data_p7_f17", "step:data:7:17", true},
    {"data_p0_f0", "step:data:0:0", true}, {"write_p7", "step:write:7", true},
    {"write_p42", "step:write:42", true},  {"boot", "step:boot", false},
};

struct Action {
    const char* name;
    const char* action;
    // The answer still reaches the host whole: nothing has to fail.
    bool harmless;
};

const Action kActions[] = {
    {"no_answer", "noanswer", false},
    {"late_answer", "delay:700", false},  // past every host timeout, then lands
    {"corrupt_byte", "corrupt:2", false},
    {"short_answer", "truncate:3", false},
    {"trailing_bytes", "extra:9", true},
    {"garbage_before", "garbage:5", false},
    {"adapter_reset", "adapter-reset", false},
    {"device_gone", "disconnect", false},
};

struct Case {
    Step step;
    Action action;
};

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const Step& s : kSteps)
        for (const Action& a : kActions) cases.push_back({s, a});
    return cases;
}

class SingleRunFault : public ::testing::TestWithParam<Case> {};

TEST_P(SingleRunFault, EndsCleanlyAndWaitRecovers) {
    requireSimRun();
    const Case& c = GetParam();
    qtest::ToolRun run;
    run.simArgs = {"--drives", "10", "--fault",
                   std::string(c.step.match) + "@10/" + c.action.action};
    run.toolArgs = {"--id", "10", "--baud", "1M"};
    run.timeoutSeconds = 120;
    const Timed t = runTool(run);
    const std::string& out = t.result.output;
    SCOPED_TRACE("faulty run output:\n" + out + "\nreport:\n" + t.result.report);

    // No crash, no hang, and one of the two outcomes with its message.
    EXPECT_LT(t.took, kRunBound);
    ASSERT_TRUE(t.result.status == 0 || t.result.status == 255) << t.result.status;
    const bool complete = imageComplete(t.result, 10);
    if (t.result.status == 0) {
        EXPECT_TRUE(contains(out, kComplete));
        EXPECT_TRUE(complete) << "success reported without the whole image";
    } else {
        EXPECT_FALSE(contains(out, kComplete));
        EXPECT_TRUE(contains(out, kSingleFailed) || contains(out, kFatal));
    }
    // A fault that hits the data path where the drive cannot make up for it must fail,
    // as must the device disappearing before the image is in.
    const bool gone = std::string(c.action.action) == "disconnect";
    if ((c.step.critical && !c.action.harmless) || (gone && std::string(c.step.name) != "boot")) {
        EXPECT_EQ(t.result.status, 255);
    }
    // The device disappearing ends the run at once: the transport reports each failed
    // exchange, and there are never more than the fatal-error rule allows.
    if (gone) {
        size_t lines = 0;
        for (size_t at = out.find("[USB] "); at != std::string::npos;
             at = out.find("[USB] ", at + 1))
            ++lines;
        EXPECT_LE(lines, 12u);
    }

    std::cout << "matrix " << c.step.name << " x " << c.action.name << ": status "
              << t.result.status << ", image " << (complete ? "complete" : "incomplete")
              << ", drive " << driveState(t.result, 10)["mode"] << ", "
              << std::chrono::duration_cast<std::chrono::milliseconds>(t.took).count() << " ms"
              << std::endl;

    if (!(complete && driveState(t.result, 10)["verified"] == "1"))
        expectRecoveryWithWait(t.result, 10, {"--drives", "10"});
}

INSTANTIATE_TEST_SUITE_P(Matrix, SingleRunFault, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.step.name) + "_" +
                                    info.param.action.name;
                         });

class AllDrivesFault : public ::testing::TestWithParam<Action> {};

// The fault hits drive 11 in the middle of its image; 10 and 12 go through and the
// summary says so.
TEST_P(AllDrivesFault, SummaryNamesTheFailedDrive) {
    requireSimRun();
    const Action& a = GetParam();
    qtest::ToolRun run;
    run.simArgs = {"--drives", "10,11,12", "--fault", std::string("step:data:7:17@11/") + a.action};
    run.toolArgs = {"--all", "--baud", "1M"};
    run.timeoutSeconds = 180;
    const Timed t = runTool(run);
    const std::string& out = t.result.output;
    SCOPED_TRACE("faulty run output:\n" + out + "\nreport:\n" + t.result.report);
    EXPECT_LT(t.took, kRunBound + std::chrono::seconds(30));

    if (std::string(a.action) == "disconnect") {
        // Nothing reaches any drive after that: the fatal-error rule ends the run.
        EXPECT_EQ(t.result.status, 255);
        EXPECT_TRUE(contains(out, kFatal));
    } else {
        EXPECT_EQ(t.result.status, 0);
        EXPECT_TRUE(contains(out, "[KESTRIX] Summary:\n"));
        const std::string success = a.harmless ? "[10] [11] [12] \n" : "[10] [12] \n";
        EXPECT_TRUE(contains(out, "[KESTRIX] Update successful for drives: " + success));
        EXPECT_EQ(contains(out, "[KESTRIX] Update failed for drives: [11] \n"), !a.harmless);
        EXPECT_TRUE(imageComplete(t.result, 10));
        EXPECT_TRUE(imageComplete(t.result, 12));
    }
    // Every drive reported updated has the whole image.
    for (unsigned id : {10u, 11u, 12u}) {
        if (contains(out, "[KESTRIX] Drive [" + std::to_string(id) + "] updated successfully")) {
            EXPECT_TRUE(imageComplete(t.result, id)) << id;
        }
    }
    if (!imageComplete(t.result, 11))
        expectRecoveryWithWait(t.result, 11, {"--drives", "10,11,12"});
}

INSTANTIATE_TEST_SUITE_P(Matrix, AllDrivesFault, ::testing::ValuesIn(kActions),
                         [](const ::testing::TestParamInfo<Action>& info) {
                             return std::string(info.param.name);
                         });

// The adapter answers one request at a time, in order, with a link latency on every
// exchange; one answer leaves just past the host's deadline for it, so that it is still
// on its way when the next request goes out: at the reset request and an init try 10 ms
// after the adapter's own wait (as a drive answering at the last moment would make it),
// at the 500 ms steps just past 500 ms. The late answer must never be read as a later
// one's. Alone it costs nothing where the upload can make up for a missed answer (the
// reset request, an init try, the boot command) and fails the upload elsewhere; with the
// last page's write command lost as well, a shift of the answers would hide the loss
// behind the boot command's answer, so those runs must fail.
struct LateRow {
    const char* name;
    const char* match;
    const char* action;
    const char* latency;
    bool lastPageLost;
    int status;  // with the last page lost; otherwise 0 or 255, as timing decides
};

const LateRow kLateRows[] = {
    {"reset", "step:reset", "late:10", "2-8", false, 0},
    {"init", "step:init", "late:10", "2-8", false, 0},
    {"pageprog", "step:pageprog", "delay:500", "2-8", false, 255},
    {"data_p7_f17", "step:data:7:17", "delay:500", "2-8", false, 255},
    {"write_p42", "step:write:42", "delay:500", "2-8", false, 255},
    {"boot", "step:boot", "delay:500", "2-8", false, 0},
    {"reset_then_last_page_lost", "step:reset", "late:10", "8", true, 255},
    {"init_then_last_page_lost", "step:init", "late:10", "2", true, 255},
};

class LateAnswerUnderLatency : public ::testing::TestWithParam<LateRow> {};

TEST_P(LateAnswerUnderLatency, NeverTakenForALaterOne) {
    requireSimRun();
    const LateRow& row = GetParam();
    qtest::ToolRun run;
    run.simArgs = {"--drives",  "10",      "--latency",
                   row.latency, "--fault", std::string(row.match) + "@10/" + row.action};
    if (row.lastPageLost) {
        run.simArgs.push_back("--fault");
        run.simArgs.push_back("step:write:42@10/drive-silent");
    }
    run.toolArgs = {"--id", "10", "--baud", "1M"};
    run.timeoutSeconds = 120;
    const Timed t = runTool(run);
    const std::string& out = t.result.output;
    SCOPED_TRACE("faulty run output:\n" + out + "\nreport:\n" + t.result.report);

    const bool complete = imageComplete(t.result, 10);
    // Where the outcome turns on timing alone, a loaded machine may see a late answer in
    // time after all and the run may then succeed; what must never happen is success
    // without the whole image. A lost last page fails whatever the timing.
    if (row.lastPageLost) {
        EXPECT_EQ(t.result.status, row.status);
    } else {
        EXPECT_TRUE(t.result.status == 0 || t.result.status == 255) << t.result.status;
    }
    if (t.result.status == 0) {
        EXPECT_TRUE(contains(out, kComplete));
        EXPECT_TRUE(complete) << "success reported without the whole image";
    } else {
        EXPECT_FALSE(contains(out, kComplete));
        EXPECT_TRUE(contains(out, kSingleFailed));
    }
    if (row.lastPageLost) {
        // Seen where it happened, not behind the boot command.
        EXPECT_TRUE(contains(out, "\n[KESTRIX] CRC fail!\n"));
        EXPECT_FALSE(contains(out, "boot command"));
    }

    std::cout << "late " << row.name << " (latency " << row.latency << " ms): status "
              << t.result.status << ", image " << (complete ? "complete" : "incomplete") << ", "
              << std::chrono::duration_cast<std::chrono::milliseconds>(t.took).count() << " ms"
              << std::endl;

    if (!(complete && driveState(t.result, 10)["verified"] == "1"))
        expectRecoveryWithWait(t.result, 10, {"--drives", "10"});
}

INSTANTIATE_TEST_SUITE_P(Matrix, LateAnswerUnderLatency, ::testing::ValuesIn(kLateRows),
                         [](const ::testing::TestParamInfo<LateRow>& info) {
                             return std::string(info.param.name);
                         });

// The second stage: the host goes on after the miss in the same process. The drive
// waits in its bootloader and tolvane --wait retries at once after a failed try; one
// answer leaves 5 to 40 ms past the host's deadline for it (the wait byte cannot tell the
// adapter a 500 ms deadline), and the drive drops the last page's write command once.
// Whatever the late answer did to the try it belonged to, the retry must read its own
// answers: success only with the whole image, each failure seen where it happens.
struct RetryRow {
    const char* name;
    const char* match;
    int hostTimeoutMs;
    int lateMs;
    const char* latency;
};

const RetryRow kRetryRows[] = {
    {"init", "step:init", 50, 20, "2-8"},
    {"pageprog", "step:pageprog", 500, 30, "2-8"},
    {"data_p7_f31", "step:data:7:31", 500, 40, "2-8"},
    {"write_p7", "step:write:7", 500, 15, "2-8"},
};

class LateAnswerThenRetry : public ::testing::TestWithParam<RetryRow> {};

TEST_P(LateAnswerThenRetry, RetryReadsItsOwnAnswers) {
    requireSimRun();
    const RetryRow& row = GetParam();
    qtest::ToolRun run;
    run.simArgs = {"--drives",
                   "10",
                   "--bootloader",
                   "10",
                   "--latency",
                   row.latency,
                   "--fault",
                   std::string(row.match) + "@10/at:" + std::to_string(row.hostTimeoutMs + row.lateMs),
                   "--fault",
                   "step:write:42@10/drive-silent"};
    run.toolArgs = {"--id", "10", "--baud", "1M", "--wait"};
    run.timeoutSeconds = 120;
    const Timed t = runTool(run);
    const std::string& out = t.result.output;
    SCOPED_TRACE("output:\n" + out + "\nreport:\n" + t.result.report);

    // The refusal is seen as what it is, and the run goes on to the whole image.
    EXPECT_TRUE(contains(out, "\n[KESTRIX] CRC fail!\n"));
    EXPECT_FALSE(contains(out, "boot command"));
    EXPECT_EQ(t.result.status, 0);
    EXPECT_TRUE(contains(out, kComplete));
    EXPECT_TRUE(imageComplete(t.result, 10)) << "success reported without the whole image";
    EXPECT_EQ(driveState(t.result, 10)["verified"], "1");
}

INSTANTIATE_TEST_SUITE_P(Matrix, LateAnswerThenRetry, ::testing::ValuesIn(kRetryRows),
                         [](const ::testing::TestParamInfo<RetryRow>& info) {
                             return std::string(info.param.name);
                         });

// Killed outright in the middle of a page: no handler runs, the port keeps the raw
// settings the tool gave it (the next run sets its own anyway), and the drive waits in
// its bootloader with part of the image; --wait brings it back.
TEST(KilledRun, SigkillAtARandomPageThenWaitRecovers) {
    requireSimRun();
    std::random_device seed;
    // Early enough that the kill lands long before the last page, even on a slow machine.
    const int page = 1 + static_cast<int>(seed() % 30);
    SCOPED_TRACE("killed after page " + std::to_string(page));
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%% [", page * 100 / kPages);
    qtest::ToolRun run;
    run.simArgs = {"--drives", "10"};
    run.toolArgs = {"--id", "10", "--baud", "1M"};
    run.signalAfter = percent;
    run.signal = SIGKILL;
    const Timed t = runTool(run);
    SCOPED_TRACE("killed run output:\n" + t.result.output + "\nreport:\n" + t.result.report);
    EXPECT_EQ(t.result.status, 128 + SIGKILL);
    EXPECT_FALSE(contains(t.result.output, kComplete));
    EXPECT_FALSE(imageComplete(t.result, 10));
    EXPECT_EQ(driveState(t.result, 10)["mode"], "bootloader");
    expectRecoveryWithWait(t.result, 10, {"--drives", "10"});
}

}  // namespace
