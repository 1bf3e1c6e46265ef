// The flasher's runs in-process, on a recording adapter link with scripted drives:
// every line the user sees, the exit status, the rates the adapter is put to, the
// pause after each drive, thrown failures and stop requests.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/runs.hpp"
#include "support/capture.hpp"
#include "support/fake_bus.hpp"
#include "support/fake_bootloader.hpp"

namespace {

using qtest::BootMessage;
using qtest::Bytes;
using Kind = BootMessage::Kind;

// Marks in the output where the adapter's port was closed.
constexpr const char* kClosed = "<port closed>\n";

// A scripted bus that prints kClosed when it is destroyed. Expected outputs can then show where
// the adapter's port was closed relative to the other lines.
class ClosingBus : public qtest::FakeBus {
public:
    // Flushed at once, so the mark lands in order with the flasher's own output.
    ~ClosingBus() override { std::cout << kClosed << std::flush; }
};

// The adapter object's start-up log (the scripted adapter reports firmware 2.3.0).
const std::string kStartLines =
    "[KESTRIX] Kestrix library version: v3.5.4\n"
    "[KESTRIX] Device firmware version: v2.3.0\n"
    "[KESTRIX] Kestrix at /dev/fakeACM0, ID: 0x1234abcd ready (USB)\n";

// These texts must match the flasher's output character for character, spelling included, or the
// whole-output comparisons fail.
const std::string kEntering = "[KESTRIX] Entering bootloader mode...\n";
const std::string kResetFailed =
    "[KESTRIX] Error while sendind bootloader enter command! Checking if not already in "
    "bootloader mode...\n";
const std::string kDetecting = "[KESTRIX] Detecting bootloader mode...\n";
const std::string kNotEntered = "[KESTRIX] Bootloader mode could not be entered!\n";
const std::string kDetected = "[KESTRIX] Bootloader detected!\n";
const std::string kComplete = "[KESTRIX] Flashing Complete.\n";
const std::string kPowerCycle = "[KESTRIX] Please power-cycle the drive...\n";

// Builds the expected progress output by running the library's own printer under capture, at
// fractions p/pages. For pages = 2 it prints 0.5 and then 1.0.
std::string progress(int pages) {
    qtest::StdoutCapture capture;
    for (int p = 1; p <= pages; ++p) qorvex::printProgress(static_cast<double>(p) / pages);
    return capture.finish();
}

// A drive that was restarted and found, then written: two pages.
std::string goodUpload() { return kEntering + kDetecting + kDetected + progress(2); }
// A drive that never answers.
std::string silentUpload() {
    // The reset request fails, then there are four detection attempts, each followed by the
    // not-entered line.
    std::string text = kEntering + kResetFailed;
    for (int i = 0; i < 4; ++i) text += kDetecting + kNotEntered;
    return text;
}

struct Runs {
    Runs() {
        // Every generic request goes through here. An id in `silent` is still logged as an Other
        // message, but gets no answer; any other id goes to the scripted bootloader.
        script.generic = [this](uint16_t id, const Bytes& data) -> std::optional<Bytes> {
            if (silent.count(id)) {
                drive.messages.push_back({Kind::Other, id, data});
                return std::nullopt;
            }
            return drive(id, data);
        };
        // 2 * 2048 - 100 bytes of 0x5A, which is 100 short of two 2048-byte pages. The success
        // test expects 2 * 2048 bytes received, so the upload still sends the second page in full.
        image = Bytes(2 * 2048 - 100, 0x5A);
    }

    tolvane::Environment environment() {
        tolvane::Environment env;
        // Each opening records its rate first. openThrows runs before the ClosingBus exists, so a
        // throwing hook leaves no bus and no kClosed mark in the output.
        env.openAdapter = [this](qorvex::KestrixBaudrate_E rate) {
            openedAt.push_back(rate);
            if (openThrows) openThrows();
            auto bus = std::make_shared<ClosingBus>();
            // Every request is logged in order before the script answers it; rateCommands() and
            // the pause-order check read this log.
            bus->responder = [this](const Bytes& request) {
                requests.push_back(request);
                return script(request);
            };
            return std::make_unique<qorvex::Kestrix>(rate, true, bus);
        };
        // No real sleep. The pause's length is recorded, and the byte 0xEE is logged as a marker
        // so that tests can see which requests came before each pause.
        env.pause = [this](std::chrono::milliseconds duration) {
            pauses.push_back(duration.count());
            requests.push_back({0xEE});  // marks the pause among the requests
            if (onPause) onPause();
        };
        // Points into this object, so the environment may only be used while this Runs is alive,
        // as it is within run().
        env.stop = &stop;
        env.image = image.data();
        env.imageLength = static_cast<uint32_t>(image.size());
        return env;
    }

    // Prepends argv[0] and expects the arguments to be accepted, because these tests are about
    // runs and not parsing. Everything the run prints is kept in `output`.
    int run(std::vector<const char*> args) {
        args.insert(args.begin(), "./tolvane");
        const auto commandLine =
            tolvane::parseCommandLine(static_cast<int>(args.size()), args.data());
        EXPECT_NE(commandLine.mode, tolvane::Mode::WrongArguments);
        qtest::StdoutCapture capture;
        const int status = tolvane::runFlasher(commandLine, environment());
        output = capture.finish();
        return status;
    }

    // The rates of the rate commands sent, in order.
    std::vector<int> rateCommands() const {
        std::vector<int> rates;
        for (const Bytes& r : requests) {
            // A two-byte request that starts with 2 is a rate command; its second byte is the rate
            // number, so {2, 8} counts as 8.
            if (r.size() == 2 && r[0] == 2) rates.push_back(r[1]);
        }
        return rates;
    }

    qtest::ScriptedAdapter script;
    qtest::FakeBootloader drive;
    std::set<uint16_t> silent;
    std::function<void()> openThrows;
    std::function<void()> onPause;
    // Set by the hooks in the same way a signal handler would set it, with the signal number.
    volatile std::sig_atomic_t stop = 0;
    Bytes image;
    std::vector<qorvex::KestrixBaudrate_E> openedAt;
    std::vector<long> pauses;
    std::vector<Bytes> requests;
    std::string output;
};

TEST(SingleRun, Success) {
    for (const char* rate : {"1M", "8M"}) {
        Runs runs;
        EXPECT_EQ(runs.run({"--id", "100", "--baud", rate}), 0) << rate;
        EXPECT_EQ(runs.output, kStartLines + goodUpload() + kComplete + kClosed) << rate;
        ASSERT_EQ(runs.openedAt.size(), 1u);
        EXPECT_EQ(runs.openedAt[0], tolvane::determineBaudrate(rate));
        EXPECT_EQ(runs.drive.messages.front().canId, 100);
        // Two whole pages reach the drive even though the image is 100 bytes shorter.
        EXPECT_EQ(runs.drive.received.size(), 2u * 2048);
    }
}

TEST(SingleRun, ResetAtTheUsersRateThenOneMbps) {
    Runs runs;
    ASSERT_EQ(runs.run({"--id", "100", "--baud", "5M"}), 0);
    // Opening sets 5 Mbps; the upload goes to 1 Mbps after the reset request.
    EXPECT_EQ(runs.rateCommands(), (std::vector<int>{5, 1}));
}

TEST(SingleRun, FailedUpload) {
    Runs runs;
    runs.silent = {100};
    // A drive that never answers ends a single run with 255.
    EXPECT_EQ(runs.run({"--id", "100", "--baud", "1M"}), 255);
    EXPECT_EQ(runs.output, kStartLines + silentUpload() +
                               "[KESTRIX] Update failed. Please check the connections and try "
                               "again.\n" +
                               kClosed);
}

TEST(WaitRun, OpensAtOneMbpsAndRetriesUntilTheDriveAnswers) {
    Runs runs;
    // The bootloader answers from the ninth init on: two failed rounds of four.
    runs.drive.answer = [](const BootMessage& m) -> std::optional<Bytes> {
        if (m.kind == Kind::Init && m.attempt <= 8) return Bytes{'E', 'R', 0};
        return qtest::okAnswer();
    };
    EXPECT_EQ(runs.run({"--id", "100", "--baud", "8M", "--wait"}), 0);
    ASSERT_EQ(runs.openedAt.size(), 1u);
    // The wait form opens at 1 Mbps even though --baud asked for 8M, and it never sends a reset.
    EXPECT_EQ(runs.openedAt[0], qorvex::BAUD_1M);
    EXPECT_EQ(runs.rateCommands(), (std::vector<int>{1}));
    EXPECT_TRUE(runs.drive.messagesOf(Kind::Reset).empty());
    // One power-cycle line for each of the two refused rounds of four inits.
    EXPECT_EQ(runs.output, kStartLines + kPowerCycle + kPowerCycle + kDetected + progress(2) +
                               kComplete + kClosed);
}

TEST(AllRun, MiddleDriveFails) {
    Runs runs;
    runs.script.pingAnswer = qtest::pingAnswerWith({10, 11, 12});
    runs.silent = {11};
    // One failed drive still ends an all-drives run with status 0; the failure shows only in the
    // summary.
    EXPECT_EQ(runs.run({"--all", "--baud", "8M"}), 0);
    EXPECT_EQ(runs.output, kStartLines +
                               "[KESTRIX] Starting pinging drives at baudrate: 8M\n"
                               "[KESTRIX] Found drives.\n"
                               "[KESTRIX] 1: ID = 10 (0xa)\n"
                               "[KESTRIX] 2: ID = 11 (0xb)\n"
                               "[KESTRIX] 3: ID = 12 (0xc)\n"
                               "[KESTRIX] Flashing drive [10] " +
                               goodUpload() + "[KESTRIX] Drive [10] updated successfully\n" +
                               "[KESTRIX] Flashing drive [11] " + silentUpload() +
                               "[KESTRIX] Drive [11] update failed\n" +
                               "[KESTRIX] Flashing drive [12] " + goodUpload() +
                               "[KESTRIX] Drive [12] updated successfully\n" +
                               "[KESTRIX] Summary:\n"
                               "[KESTRIX] Update successful for drives: [10] [12] \n"
                               "[KESTRIX] Update failed for drives: [11] \n" +
                               kClosed);
    EXPECT_EQ(runs.pauses, (std::vector<long>{1000, 1000, 1000}));
    // Open at 8, then per drive: to 1 for the upload (the silent drive's upload too),
    // back to 8 after it.
    EXPECT_EQ(runs.rateCommands(), (std::vector<int>{8, 8, 1, 8, 1, 8, 1, 8}));
    // The rate goes back before each pause, the last drive included.
    size_t pausesSeen = 0;
    // Each 0xEE marker must come straight after the command that sets the rate back to 8,
    // including the one after the last drive.
    for (size_t i = 0; i < runs.requests.size(); ++i) {
        if (runs.requests[i] == Bytes{0xEE}) {
            ++pausesSeen;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(runs.requests[i - 1], (Bytes{2, 8})) << "before pause " << pausesSeen;
        }
    }
    EXPECT_EQ(pausesSeen, 3u);
}

TEST(AllRun, SummaryLines) {
    struct Row {
        const char* name;
        std::vector<uint16_t> found;
        std::set<uint16_t> silent;
        std::string summary;
    };
    // With every drive failing, the success line is still printed, with an empty list. An id
    // reported twice is flashed twice and listed twice.
    const Row rows[] = {
        {"all succeed",
         {10, 11},
         {},
         "[KESTRIX] Summary:\n[KESTRIX] Update successful for drives: [10] [11] \n"},
        {"all fail",
         {10, 11},
         {10, 11},
         "[KESTRIX] Summary:\n[KESTRIX] Update successful for drives: \n"
         "[KESTRIX] Update failed for drives: [10] [11] \n"},
        {"a drive reported twice",
         {10, 10},
         {},
         "[KESTRIX] Summary:\n[KESTRIX] Update successful for drives: [10] [10] \n"},
    };
    for (const Row& row : rows) {
        Runs runs;
        runs.script.pingAnswer = qtest::pingAnswerWith(row.found);
        runs.silent = row.silent;
        EXPECT_EQ(runs.run({"--all", "--baud", "2M"}), 0) << row.name;
        const std::string tail = row.summary + kClosed;
        ASSERT_GE(runs.output.size(), tail.size()) << row.name;
        EXPECT_EQ(runs.output.substr(runs.output.size() - tail.size()), tail) << row.name;
        // There is one pause for each entry in the ping answer, duplicates included.
        EXPECT_EQ(runs.pauses.size(), row.found.size()) << row.name;
    }
}

TEST(AllRun, NoDrivesFound) {
    struct Row {
        const char* name;
        std::optional<Bytes> pingAnswer;
        std::string discovery;
    };
    // An empty ping list and no answer at all both end the run with 255, without any pause or
    // bootloader message.
    const Row rows[] = {
        {"empty list", qtest::pingAnswerWith({}),
         "[KESTRIX] Starting pinging drives at baudrate: 1M\n[KESTRIX] No drives found.\n"},
        {"no answer", std::nullopt,
         "[KESTRIX] Starting pinging drives at baudrate: 1M\n"
         "[USB] Did not receive response from USB Device.\n"},
    };
    for (const Row& row : rows) {
        Runs runs;
        runs.script.pingAnswer = row.pingAnswer;
        EXPECT_EQ(runs.run({"--all", "--baud", "1M"}), 255) << row.name;
        EXPECT_TRUE(runs.pauses.empty()) << row.name;
        EXPECT_TRUE(runs.drive.messages.empty()) << row.name;
        const std::string failed =
            "[KESTRIX] Update failed. Please check the connections and try again\n";
        // The failure line must come right before the port closes.
        EXPECT_NE(runs.output.find(failed + kClosed), std::string::npos) << runs.output;
    }
}

// Thrown failures end the run with 255 after the port is closed, and the user reads
// what went wrong once.
TEST(Failures, ThrownWhileOpening) {
    // The expected output holds the message exactly once, whether or not the thrower printed it
    // itself. There are no start-up lines and no kClosed, because neither the adapter object nor
    // its bus was ever made.
    struct Row {
        const char* name;
        std::function<void()> thrower;
        std::string output;
    };
    const Row rows[] = {
        {"no adapter: the thrower prints",
         [] {
             std::cout << "[USB] No devices found!" << std::endl;
             throw "[USB] No devices found!";
         },
         "[USB] No devices found!\n"},
        {"port gone: the thrower prints",
         [] {
             std::cout << "[USB] Device not found! Try re-plugging the device!" << std::endl;
             throw "[USB] Device not found! Try re-plugging the device!";
         },
         "[USB] Device not found! Try re-plugging the device!\n"},
        {"every adapter in use: the thrower is silent",
         [] { throw "[USB] Failed to create USB object"; }, "[USB] Failed to create USB object\n"},
        {"device manager cannot be run", [] { throw std::runtime_error("popen() failed!"); },
         "popen() failed!\n"},
    };
    for (const Row& row : rows) {
        Runs runs;
        runs.openThrows = row.thrower;
        EXPECT_EQ(runs.run({"--id", "10", "--baud", "1M"}), 255) << row.name;
        EXPECT_EQ(runs.output, row.output) << row.name;
    }
}

TEST(Failures, RateRefusedAtOpening) {
    Runs runs;
    // Status 0 makes the adapter refuse the rate command sent at opening; the firmware-version
    // line never appears after that.
    runs.script.rateStatus = 0;
    EXPECT_EQ(runs.run({"--all", "--baud", "8M"}), 255);
    EXPECT_EQ(runs.output,
              "[KESTRIX] Kestrix library version: v3.5.4\n"
              "[KESTRIX] Failed to set up Kestrix baudrate @8Mbps!" +
                  qorvex::statusFAIL + "\n" + kClosed);
}

TEST(Failures, FatalCommunicationErrorDuringARun) {
    Runs runs;
    // Discovery finds one drive, then the adapter stops answering entirely: the rate
    // command after the upload fails, and the next exchanges run into the sixth
    // failure in a row.
    runs.script.pingAnswer = qtest::pingAnswerWith({10, 11});
    runs.silent = {10, 11};
    // Rate commands are answered until the first pause, then the adapter goes silent.
    runs.script.answerRate = true;
    runs.onPause = [&runs] { runs.script.answerRate = false; };
    EXPECT_EQ(runs.run({"--all", "--baud", "8M"}), 255);
    // The port is closed before the fatal message is printed, and no summary follows it.
    const std::string tail = std::string(kClosed) + "Fatal communication error!\n";
    ASSERT_GE(runs.output.size(), tail.size());
    EXPECT_EQ(runs.output.substr(runs.output.size() - tail.size()), tail) << runs.output;
    EXPECT_EQ(runs.output.find("Summary"), std::string::npos);
}

TEST(Stop, EndsTheRunInOrder) {
    struct Row {
        const char* name;
        std::vector<const char*> args;
        int signal;
        int status;
    };
    // The status is 128 plus the signal: 130 for SIGINT, which is 2, and 143 for SIGTERM, which is
    // 15.
    const Row rows[] = {
        {"single run, Ctrl-C", {"--id", "10", "--baud", "1M"}, SIGINT, 130},
        {"single run, terminate", {"--id", "10", "--baud", "1M"}, SIGTERM, 143},
        {"all-drives run", {"--all", "--baud", "1M"}, SIGINT, 130},
    };
    for (const Row& row : rows) {
        Runs runs;
        runs.script.pingAnswer = qtest::pingAnswerWith({10, 11});
        runs.drive.answer = [&runs, &row](const BootMessage& m) -> std::optional<Bytes> {
            // The stop request is raised during data frame 3 of page 1, as if a signal arrived
            // mid-upload.
            if (m.kind == Kind::Data && m.page == 1 && m.frame == 3) runs.stop = row.signal;
            return qtest::okAnswer();
        };
        EXPECT_EQ(runs.run(row.args), row.status) << row.name;
        // Keeps the progress text only up to the first carriage return after its first character,
        // so just the first of the two updates appears before the port closes.
        const std::string tail = progress(2).substr(0, progress(2).find('\r', 1)) +
                                 std::string(kClosed) + "\n[KESTRIX] Interrupted.\n";
        ASSERT_GE(runs.output.size(), tail.size()) << row.name;
        EXPECT_EQ(runs.output.substr(runs.output.size() - tail.size()), tail) << row.name << ":\n"
                                                                              << runs.output;
        // Nothing went out after the frame during which the request came.
        EXPECT_EQ(runs.drive.messages.back().frame, 3) << row.name;
        // The 32 data frames of page 0 plus frames 0 to 3 of page 1; nothing follows the frame
        // during which the request came.
        EXPECT_EQ(runs.drive.messagesOf(Kind::Data).size(), 32u + 4) << row.name;
    }
}

TEST(Stop, WaitRunStopsRetrying) {
    Runs runs;
    runs.drive.answer = [&runs](const BootMessage& m) -> std::optional<Bytes> {
        // Every init is refused; the stop request comes with the tenth.
        if (m.kind == Kind::Init && m.attempt == 10) runs.stop = SIGINT;
        return Bytes{'E', 'R', 0};
    };
    EXPECT_EQ(runs.run({"--id", "100", "--baud", "1M", "--wait"}), 130);
    // Exactly ten inits mean retrying stopped right after the request. The eight before it produce
    // the two power-cycle lines.
    EXPECT_EQ(runs.drive.messagesOf(Kind::Init).size(), 10u);
    EXPECT_EQ(runs.output,
              kStartLines + kPowerCycle + kPowerCycle + kClosed + "\n[KESTRIX] Interrupted.\n");
}

TEST(Stop, DuringThePauseBetweenDrives) {
    Runs runs;
    runs.script.pingAnswer = qtest::pingAnswerWith({10, 11});
    // The stop is raised during the first pause, so drive 11 is never flashed and no summary is
    // printed.
    runs.onPause = [&runs] { runs.stop = SIGINT; };
    EXPECT_EQ(runs.run({"--all", "--baud", "1M"}), 130);
    EXPECT_EQ(runs.pauses.size(), 1u);
    EXPECT_EQ(runs.output.find("Flashing drive [11]"), std::string::npos);
    EXPECT_EQ(runs.output.find("Summary"), std::string::npos);
}

TEST(Stop, WhileOpeningTheAdapter) {
    Runs runs;
    // Here the hook does not throw; it only sets the stop flag. The adapter opens normally, so the
    // start-up lines and kClosed appear, but no bootloader message is sent.
    runs.openThrows = [&runs] { runs.stop = SIGINT; };
    EXPECT_EQ(runs.run({"--id", "10", "--baud", "1M"}), 130);
    EXPECT_TRUE(runs.drive.messages.empty());
    EXPECT_EQ(runs.output, kStartLines + kClosed + "\n[KESTRIX] Interrupted.\n");
}

TEST(Pause, SleepUnlessStopped) {
    using namespace std::chrono;
    volatile std::sig_atomic_t stop = SIGINT;
    const auto start = steady_clock::now();
    // The flag is already set before the call, so the minute-long pause must return at once.
    tolvane::sleepUnlessStopped(milliseconds(60000), &stop);
    // A stop request that is already there ends the pause at once (the bound only
    // guards against the full minute).
    EXPECT_LT(steady_clock::now() - start, seconds(30));
}

}  // namespace
