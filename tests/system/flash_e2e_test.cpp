// The real tolvane program against the simulated adapter and drives, run the way a
// user runs it (scripts/sim-run puts the simulator at /dev/ttyACM0): its whole
// standard output and exit status are compared with the transcript of each case, and
// the images the simulated drives assembled with the built-in image.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/upload/uploader.hpp>

#include "support/capture.hpp"
#include "support/tool_on_sim.hpp"
#include "upload/tornel_bin.hpp"

namespace {

const qtest::BuildTree kBuild{QORVEX_SOURCE_DIR, QORVEX_BINARY_DIR};
constexpr int kPages = 43;

// sim-run needs a private mount namespace; CI must have one.
void requireSimRun() {
    const std::string reason = qtest::simRunUnavailable(kBuild);
    if (reason.empty()) return;
    if (std::getenv("CI")) FAIL() << reason;
    GTEST_SKIP() << reason;
}

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

uint64_t djb2(const std::string& text) {
    uint64_t h = 5381;
    for (unsigned char c : text) h = h * 33 + c;
    return h;
}

std::string startLines(const char* firmware = "2.3.0") {
    return std::string("[KESTRIX] Kestrix library version: v3.5.4\n") +
           "[KESTRIX] Device firmware version: v" + firmware + "\n" +
           "[KESTRIX] Kestrix at /dev/ttyACM0, ID: 0x" + hex(djb2("KX0001")) + " ready (USB)\n";
}

std::string progress(int from, int to) {
    qtest::StdoutCapture capture;
    for (int p = from; p <= to; ++p) qorvex::printProgress(static_cast<double>(p) / kPages);
    return capture.finish();
}

const std::string kEntering = "[KESTRIX] Entering bootloader mode...\n";
const std::string kDetecting = "[KESTRIX] Detecting bootloader mode...\n";
const std::string kNotEntered = "[KESTRIX] Bootloader mode could not be entered!\n";
const std::string kDetected = "[KESTRIX] Bootloader detected!\n";
const std::string kComplete = "[KESTRIX] Flashing Complete.\n";
const std::string kPowerCycle = "[KESTRIX] Please power-cycle the drive...\n";
const std::string kSingleFailed =
    "[KESTRIX] Update failed. Please check the connections and try again.\n";
const std::string kAllFailed =
    "[KESTRIX] Update failed. Please check the connections and try again\n";
const std::string kNoResponse = "[USB] Did not receive response from USB Device.\n";
const std::string kInterrupted = "\n[KESTRIX] Interrupted.\n";

std::string goodUpload() { return kEntering + kDetecting + kDetected + progress(1, kPages); }
std::string fourFailedInits() {
    std::string text;
    for (int i = 0; i < 4; ++i) text += kDetecting + kNotEntered;
    return text;
}

// The first `pages` pages of the built-in image, its last page filled with zeros.
std::string builtInPages(int pages) {
    std::string bytes(reinterpret_cast<const char*>(tornel_bin), tornel_bin_len);
    bytes.resize(2048u * kPages, '\0');
    bytes.resize(2048u * pages);
    return bytes;
}

struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> toolArgs;
    std::string output;
    int status;
    std::map<int, int> pagesReceived;  // drive id -> pages of the built-in image it holds
};

void runCase(const Case& c) {
    qtest::ToolRun run;
    run.simArgs = c.simArgs;
    run.toolArgs = c.toolArgs;
    const qtest::ToolResult result = qtest::runToolOnSimulator(kBuild, run);
    EXPECT_EQ(result.output, c.output) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    for (const auto& [id, pages] : c.pagesReceived) {
        const auto image = result.images.find(id);
        ASSERT_NE(image, result.images.end()) << c.name << ": no image file for drive " << id;
        EXPECT_TRUE(image->second == builtInPages(pages))
            << c.name << ": drive " << id << " holds " << image->second.size()
            << " bytes, expected the first " << pages << " pages of the built-in image";
    }
}

TEST(ToolOnSimulator, SingleDrive) {
    requireSimRun();
    const Case cases[] = {
        {"single run at 1M",
         {},
         {"--id", "10", "--baud", "1M"},
         startLines() + goodUpload() + kComplete,
         0,
         {{10, kPages}, {11, 0}}},
        {"single run at 8M",
         {},
         {"--id", "10", "--baud", "8M"},
         startLines() + goodUpload() + kComplete,
         0,
         {{10, kPages}}},
        {"drive at 5M, drive 12",
         {},
         {"--id", "12", "--baud", "5M"},
         startLines() + goodUpload() + kComplete,
         0,
         {{12, kPages}, {10, 0}}},
        {"init answered only on the fourth try",
         {"--fault", "step:init/drive-silent/3"},
         {"--id", "10", "--baud", "1M"},
         startLines() + kEntering + kDetecting + kNotEntered + kDetecting + kNotEntered +
             kDetecting + kNotEntered + kDetecting + kDetected + progress(1, kPages) + kComplete,
         0,
         {{10, kPages}}},
        {"data frame 17 of page 7 unanswered",
         {"--fault", "step:data:7:17/drive-silent"},
         {"--id", "10", "--baud", "8M"},
         startLines() + kEntering + kDetecting + kDetected + progress(1, 7) +
             "\n[KESTRIX] Sending Page 7 failed!\n" + kSingleFailed,
         255,
         {{10, 7}}},
        {"write of page 3 not answered OK",
         {"--fault", "step:write:3/corrupt:3"},
         {"--id", "10", "--baud", "1M"},
         startLines() + kEntering + kDetecting + kDetected + progress(1, 3) +
             "\n[KESTRIX] CRC fail!\n" + kSingleFailed,
         255,
         {{10, 4}}},
        {"boot command unanswered",
         {"--fault", "step:boot/drive-silent"},
         {"--id", "10", "--baud", "2M"},
         startLines() + goodUpload() + "\n[KESTRIX] Error while sending boot command!\n" +
             kComplete,
         0,
         {{10, kPages}}},
        {"drive not there",
         {"--drives", "11"},
         {"--id", "10", "--baud", "1M"},
         startLines() + kEntering +
             "[KESTRIX] Error while sendind bootloader enter command! Checking if not already "
             "in bootloader mode...\n" +
             fourFailedInits() + kSingleFailed,
         255,
         {{11, 0}}},
    };
    for (const Case& c : cases) runCase(c);
}

// The adapter answers one request at a time, in order, and its link adds 8 ms to every
// exchange. The first init answer comes 10 ms after the host stopped waiting for it (the
// adapter waited its 47 ms for the drive, then the link), so it is still on its way when
// the next try goes out; and the drive never gets the last page's write command. Read as
// the next try's answer, it would put every later answer one exchange behind, and the
// failed write would pass for the boot command's answer: "Flashing Complete." with a
// page missing. The late answer must be dropped and the failure seen where it happens.
TEST(ToolOnSimulator, LateAnswerUnderLinkLatencyIsNeverTakenForTheNext) {
    requireSimRun();
    qtest::ToolRun run;
    run.simArgs = {"--latency",         "8",       "--fault",
                   "step:init/late:10", "--fault", "step:write:42/drive-silent"};
    run.toolArgs = {"--id", "10", "--baud", "1M"};
    // On a busy machine the tool may itself be held up past its deadline and then find
    // the late answer there, in time after all (the first try then detects the
    // bootloader): the run is repeated until the answer really was late for it.
    const std::string firstTryFailed = kEntering + kDetecting + kNotEntered;
    qtest::ToolResult result;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = qtest::runToolOnSimulator(kBuild, run);
        if (result.output.find(firstTryFailed) != std::string::npos) break;
    }
    EXPECT_EQ(result.output, startLines() + firstTryFailed + kDetecting + kDetected +
                                 progress(1, kPages - 1) + "\n[KESTRIX] CRC fail!\n" +
                                 kSingleFailed);
    EXPECT_EQ(result.status, 255);
    ASSERT_EQ(result.images.count(10), 1u);
    EXPECT_TRUE(result.images.at(10) == builtInPages(kPages - 1));
}

// The same after a retry: a drive waiting in its bootloader, an answer that leaves the
// adapter 30 ms past the host's 500 ms deadline (the wait byte, 241 ms, cannot tell the
// adapter that deadline), and the drive refusing a later write. The --wait run tries
// again at once; read as the retry's first answer, the late one would put the rest of
// that try one exchange behind, and the refusal would pass for the boot command's
// answer. After the miss the line is put back in step before the retry's first request,
// so each failure is seen where it happens, and success comes only with the whole image.
// (The other steps are in the fault matrix.)
TEST(ToolOnSimulator, LateAnswerBeforeARetryIsNeverTakenForTheRetrys) {
    requireSimRun();
    struct Row {
        const char* name;
        const char* lateStep;
        std::string firstFailure;
    };
    const Row rows[] = {
        {"data frame", "step:data:1:17",
         progress(1, 1) + "\n[KESTRIX] Sending Page 1 failed!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qtest::ToolRun run;
        run.simArgs = {"--drives",  "10",
                       "--bootloader", "10",
                       "--latency", "8",
                       "--fault",   std::string(row.lateStep) + "/at:530",
                       "--fault",   "step:write:42/drive-silent"};
        run.toolArgs = {"--id", "10", "--baud", "1M", "--wait"};
        // A tool held up past its deadline on a busy machine may find the answer in time
        // after all: the run is repeated until the answer really was late for it.
        qtest::ToolResult result;
        for (int attempt = 0; attempt < 3; ++attempt) {
            result = qtest::runToolOnSimulator(kBuild, run);
            if (result.output.find(row.firstFailure) != std::string::npos) break;
        }
        const std::string rest = kDetected + progress(1, kPages - 1) + "\n[KESTRIX] CRC fail!\n" +
                                 kPowerCycle + kDetected + progress(1, kPages) + kComplete;
        if (result.output.find(row.firstFailure) != std::string::npos) {
            EXPECT_EQ(result.output,
                      startLines() + kDetected + row.firstFailure + kPowerCycle + rest);
        } else {
            EXPECT_EQ(result.output, startLines() + rest);  // the answer came in time
        }
        EXPECT_EQ(result.status, 0);
        ASSERT_EQ(result.images.count(10), 1u);
        EXPECT_TRUE(result.images.at(10) == builtInPages(kPages));
    }
}

TEST(ToolOnSimulator, WaitForTheBootloader) {
    requireSimRun();
    const Case cases[] = {
        {"drive already in its bootloader",
         {"--bootloader", "10"},
         {"--id", "10", "--baud", "8M", "--wait"},
         startLines() + kDetected + progress(1, kPages) + kComplete,
         0,
         {{10, kPages}}},
        {"drive that needs a power-cycle",
         {"--fault", "step:init@10/power-cycle/skip:5"},
         {"--id", "10", "--baud", "1M", "--wait"},
         startLines() + kPowerCycle + kDetected + progress(1, kPages) + kComplete,
         0,
         {{10, kPages}}},
    };
    for (const Case& c : cases) runCase(c);
}

TEST(ToolOnSimulator, AllDrives) {
    requireSimRun();
    const std::string found =
        "[KESTRIX] Starting pinging drives at baudrate: 8M\n"
        "[KESTRIX] Found drives.\n"
        "[KESTRIX] 1: ID = 10 (0xa)\n"
        "[KESTRIX] 2: ID = 11 (0xb)\n"
        "[KESTRIX] 3: ID = 12 (0xc)\n";
    const Case cases[] = {
        {"three drives, the middle one fails",
         {"--fault", "step:init@11/drive-silent/always"},
         {"--all", "--baud", "8M"},
         startLines() + found + "[KESTRIX] Flashing drive [10] " + goodUpload() +
             "[KESTRIX] Drive [10] updated successfully\n" + "[KESTRIX] Flashing drive [11] " +
             kEntering + fourFailedInits() + "[KESTRIX] Drive [11] update failed\n" +
             "[KESTRIX] Flashing drive [12] " + goodUpload() +
             "[KESTRIX] Drive [12] updated successfully\n" +
             "[KESTRIX] Summary:\n"
             "[KESTRIX] Update successful for drives: [10] [12] \n"
             "[KESTRIX] Update failed for drives: [11] \n",
         0,
         {{10, kPages}, {11, 0}, {12, kPages}}},
        {"no drives found",
         {"--drives", "none"},
         {"--all", "--baud", "8M"},
         startLines() + "[KESTRIX] Starting pinging drives at baudrate: 8M\n" +
             "[KESTRIX] No drives found.\n" + kAllFailed,
         255,
         {}},
    };
    for (const Case& c : cases) runCase(c);
}

// Failures raised as exceptions by the adapter object or its transport: status 255,
// and the user reads what went wrong once.
TEST(ToolOnSimulator, AdapterFailures) {
    requireSimRun();
    const Case cases[] = {
        {"rate command unanswered",
         {"--fault", "cmd:rate/noanswer/always"},
         {"--id", "10", "--baud", "8M"},
         "[KESTRIX] Kestrix library version: v3.5.4\n" + kNoResponse +
             "[KESTRIX] Failed to set up Kestrix baudrate @8Mbps!" + qorvex::statusFAIL + "\n",
         255,
         {}},
        {"out-dated adapter firmware",
         {"--adapter-version", "2.1.9"},
         {"--all", "--baud", "1M"},
         "[KESTRIX] Kestrix library version: v3.5.4\n"
         "[KESTRIX] Your Kestrix device firmware seems to be out-dated. Please see the manual "
         "for intructions on how to update.\n"
         "[KESTRIX] Failed to set up Kestrix baudrate @1Mbps!" +
             qorvex::statusFAIL + "\n",
         255,
         {}},
        // Once drive 10 has had its reset request and the switch to 1 Mbps, the adapter
        // stops answering: drive 10's four inits fail, the rate command after it is not
        // even sent (the line cannot be put back in step: the probes go unanswered), and
        // drive 11's reset request is the sixth failed exchange in a row.
        {"fatal communication error",
         {"--fault", "any/noanswer/always/skip:6"},
         {"--all", "--baud", "8M"},
         startLines() + "[KESTRIX] Starting pinging drives at baudrate: 8M\n" +
             "[KESTRIX] Found drives.\n[KESTRIX] 1: ID = 10 (0xa)\n[KESTRIX] 2: ID = 11 (0xb)\n"
             "[KESTRIX] 3: ID = 12 (0xc)\n" +
             "[KESTRIX] Flashing drive [10] " + kEntering + fourFailedInits() +
             "[KESTRIX] Drive [10] update failed\n" +
             "[KESTRIX] Flashing drive [11] " + kEntering + "Fatal communication error!\n",
         255,
         {}},
    };
    for (const Case& c : cases) runCase(c);
}

TEST(ToolAlone, NoAdapter) {
    char dir[] = "/tmp/qorvex-noudev-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const qtest::ToolResult result = qtest::runToolAlone(
        kBuild, {"--all", "--baud", "1M"},
        {"PATH=" + kBuild.sourceDir + "/scripts/fake-bin:" + std::getenv("PATH"),
         std::string("QORVEX_FAKE_UDEV_DIR=") + dir});
    rmdir(dir);
    EXPECT_EQ(result.output, "[USB] No devices found!\n");
    EXPECT_EQ(result.status, 255);
}

TEST(ToolAlone, CommandLineAloneOpensNothing) {
    struct Row {
        std::vector<std::string> args;
        std::string output;
    };
    const std::string wrong = "Wrong arguments specified, please see ./Tolvane --help\n";
    const Row rows[] = {
        {{}, wrong},
        {{"--id", "2048", "--baud", "8M"}, wrong},
        {{"--all", "--baud", "3M"}, wrong},
        {{"--id", "10", "--baud", "4M"}, wrong},
        {{"--help", "--id", "5"},
         "usage: ./Tolvane [--id <id> --baud <baud> [--wait]] [--all --baud <baud>] [--help]\n"
         "[--id <id> --baud <baud> [--wait]] - updates chosen drive, id should be in range 10 "
         "- 2047, baud should be 1M/2M/5M/8M, --wait flag is used to download firmware "
         "directly from bootloader level\n"
         "[--all --baud <baud>] - updates all drives available on the bus\n"
         "[--help] - displays help message\n"},
    };
    for (const Row& row : rows) {
        // A device-manager stand-in that would fail loudly shows that nothing is asked.
        const qtest::ToolResult result =
            qtest::runToolAlone(kBuild, row.args, {"PATH=/nonexistent"});
        EXPECT_EQ(result.output, row.output);
        EXPECT_EQ(result.status, 255);
    }
}

TEST(ToolOnSimulator, StopRequest) {
    requireSimRun();
    struct Row {
        const char* name;
        std::vector<std::string> simArgs;
        std::vector<std::string> toolArgs;
        std::string signalAfter;
        int signal;
        std::string outputStart;
        int status;
    };
    const Row rows[] = {
        {"Ctrl-C while waiting for a power-cycle",
         {"--resets-to-bootloader", "0"},
         {"--id", "10", "--baud", "1M", "--wait"},
         kPowerCycle,
         SIGINT,
         startLines() + kPowerCycle,
         130},
        // Data frames answered 20 ms late make a page last over half a second, so the
        // signal comes while the upload is still under way.
        {"Ctrl-C during the upload",
         {"--fault", "step:data/delay:20/always"},
         {"--id", "10", "--baud", "1M"},
         "Downloading... ",
         SIGINT,
         startLines() + kEntering + kDetecting + kDetected,
         130},
        {"termination request during the upload",
         {"--fault", "step:data/delay:20/always"},
         {"--all", "--baud", "1M"},
         "Downloading... ",
         SIGTERM,
         startLines(),
         143},
    };
    for (const Row& row : rows) {
        qtest::ToolRun run;
        run.simArgs = row.simArgs;
        run.toolArgs = row.toolArgs;
        run.signalAfter = row.signalAfter;
        run.signal = row.signal;
        const qtest::ToolResult result = qtest::runToolOnSimulator(kBuild, run);
        EXPECT_EQ(result.status, row.status) << row.name << "\n" << result.output;
        EXPECT_EQ(result.output.compare(0, row.outputStart.size(), row.outputStart), 0)
            << row.name << "\n"
            << result.output;
        ASSERT_GE(result.output.size(), kInterrupted.size()) << row.name;
        EXPECT_EQ(result.output.substr(result.output.size() - kInterrupted.size()), kInterrupted)
            << row.name << "\n"
            << result.output;
        EXPECT_EQ(result.output.find("Complete"), std::string::npos) << row.name;
        EXPECT_EQ(result.report.find("boots=1"), std::string::npos) << row.name << "\n"
                                                                    << result.report;
        EXPECT_EQ(result.output.find("failed"), std::string::npos) << row.name;
    }
}

}  // namespace
