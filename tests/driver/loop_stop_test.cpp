// How the update loop ends when things go wrong: the adapter goes silent, an error is
// thrown inside a loop thread, the adapter object is destroyed while the loop runs;
// and the frequency window, which only a stopped loop shows without timing guesses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <qorvex/driver/kestrix.hpp>

#include "support/capture.hpp"
#include "support/loop_sim.hpp"

namespace {

using qorvex::Tornel;
using qtest::LinkKind;
using qtest::logFail;
using qtest::logOk;
using qtest::LoopSim;

// A function, not a constant: the failure mark is itself a global of the library.
std::string missedLine() { return logFail("Did not receive response from Kestrix!"); }

class SilentAdapter : public ::testing::TestWithParam<LinkKind> {};

INSTANTIATE_TEST_SUITE_P(Links, SilentAdapter, ::testing::Values(LinkKind::Usb, LinkKind::Uart),
                         [](const auto& info) { return qtest::linkName(info.param); });

TEST_P(SilentAdapter, StopsBothThreadsWithOneLineAndEndStillWorks) {
    // The answer wait that runs out is widened (see LoopSim) so a loaded machine cannot
    // make a slow answer look like silence; the driver asks for 100 ms.
    LoopSim s(GetParam());
    s.listDrive(10);
    s.listDrive(11);
    qtest::StdoutCapture capture;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(10));

    s.sim.setSilent(true);
    ASSERT_TRUE(s.waitForLoopStop());
    EXPECT_TRUE(s.kestrix->inUpdateMode());
    // Still update mode: the register path keeps refusing.
    EXPECT_FALSE(s.kestrix->controlTornelMode(10, qorvex::POSITION_PID));
    EXPECT_FALSE(s.kestrix->addTornel(12));

    s.sim.setSilent(false);
    ASSERT_TRUE(s.kestrix->end());
    const std::string text = capture.finish();
    EXPECT_EQ(qtest::countOf(text, "Did not receive response from Kestrix!"), 1u) << text;
    EXPECT_EQ(qtest::countOf(text, missedLine()), 1u) << text;
    EXPECT_NE(text.find(logOk("Disabling successful at ID: 10") +
                        logOk("Disabling successful at ID: 11") +
                        logOk("Ending auto update loop mode")),
              std::string::npos)
        << text;
    EXPECT_FALSE(s.kestrix->inUpdateMode());
    EXPECT_FALSE(s.kestrix->transmitterThread.joinable());
    EXPECT_FALSE(s.kestrix->receiverThread.joinable());
    // Nothing was sent after the unanswered frame: the last update frame is the one
    // the adapter ignored, and every frame sent arrived.
    EXPECT_EQ(s.kestrix->msgsSent.load(), s.updateFrames().size());
    EXPECT_EQ(s.sim.updateCount() + 1, s.updateFrames().size());
}

TEST(LoopStop, DestroyingTheAdapterObjectEndsTheLoopWhenTheAdapterIsSilent) {
    // A deadlock here shows up as the test program's time limit.
    LoopSim s;
    s.listDrive(10);
    qtest::StdoutCapture capture;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(5));
    s.sim.setSilent(true);
    s.kestrix.reset();
    const std::string text = capture.finish();

    // The END was sent and not acknowledged; the drive could not be disabled.
    EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_END).size(), 1u);
    EXPECT_LE(qtest::countOf(text, missedLine()), 1u) << text;
    EXPECT_NE(text.find(logFail("Enabling/Disabling failed at ID: 10") +
                        logFail("Ending auto update loop mode")),
              std::string::npos)
        << text;
}

TEST(LoopStop, DestroyingTheAdapterObjectWhileTheLoopRunsEndsItCleanly) {
    LoopSim s;
    s.listDrive(10);
    qtest::StdoutCapture capture;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(5));
    s.kestrix.reset();
    const std::string text = capture.finish();
    EXPECT_FALSE(s.sim.inUpdateLoop());
    EXPECT_EQ(qtest::countOf(text, "Did not receive"), 0u) << text;
    EXPECT_NE(
        text.find(logOk("Disabling successful at ID: 10") + logOk("Ending auto update loop mode")),
        std::string::npos)
        << text;
}

// Something to throw from inside a loop thread, and the text the log shows for it.
struct Thrower {
    const char* name;
    std::function<void()> toss;
    std::string text;
};

const Thrower kThrowers[] = {
    {"fatal error", [] { throw "Fatal communication error!"; }, "Fatal communication error!"},
    {"standard exception", [] { throw std::runtime_error("drive record broken"); },
     "drive record broken"},
    {"anything else", [] { throw 7; }, "unknown error"},
};

TEST(LoopStop, ErrorInTheTransmitterStopsTheLoopAndNotTheProcess) {
    for (const Thrower& thrower : kThrowers) {
        SCOPED_TRACE(thrower.name);
        LoopSim s;
        s.listDrive(10);
        // Runs on the transmitter just before each record is packed.
        int calls = 0;
        s.drive(10).setCommandCallback([&] {
            if (++calls == 8) thrower.toss();
        });
        qtest::StdoutCapture capture;
        ASSERT_TRUE(s.kestrix->begin());
        ASSERT_TRUE(s.waitForLoopStop());
        EXPECT_TRUE(s.kestrix->inUpdateMode());
        ASSERT_TRUE(s.kestrix->end());
        const std::string text = capture.finish();
        EXPECT_EQ(qtest::countOf(text, logFail("Update loop stopped: " + thrower.text)), 1u)
            << text;
        EXPECT_EQ(qtest::countOf(text, "Did not receive"), 0u) << text;
        EXPECT_EQ(s.kestrix->msgsSent.load(), 7u);
        EXPECT_EQ(s.sim.updateCount(), 7u);
        EXPECT_FALSE(s.kestrix->inUpdateMode());
    }
}

TEST(LoopStop, ErrorInTheReceiverStopsTheLoopAndEndReadsPastTheLastAnswer) {
    for (const Thrower& thrower : kThrowers) {
        SCOPED_TRACE(thrower.name);
        LoopSim s;
        s.listDrive(10);
        std::atomic<uint32_t>& sent = s.kestrix->msgsSent;
        int calls = 0;
        // Runs on the receiver after each answer is decoded. The fifth waits until the
        // transmitter has sent the next frame, then throws: that frame's answer is
        // left on the line, unread, when the loop stops.
        s.drive(10).setResponseCallback([&] {
            if (++calls != 5) return;
            qtest::eventually([&] { return sent.load() >= 6; });
            thrower.toss();
        });
        qtest::StdoutCapture capture;
        ASSERT_TRUE(s.kestrix->begin());
        ASSERT_TRUE(s.waitForLoopStop());
        EXPECT_TRUE(s.kestrix->inUpdateMode());
        ASSERT_TRUE(s.kestrix->end());
        const std::string text = capture.finish();
        EXPECT_EQ(qtest::countOf(text, logFail("Update loop stopped: " + thrower.text)), 1u)
            << text;
        EXPECT_EQ(qtest::countOf(text, logOk("Ending auto update loop mode")), 1u) << text;
        EXPECT_EQ(s.kestrix->msgsSent.load(), 6u);
        EXPECT_FALSE(s.kestrix->inUpdateMode());

        // The line is in step again: the next loop runs and ends normally.
        s.drive(10).setResponseCallback(Tornel::emptyCallback);
        qtest::StdoutCapture again;
        ASSERT_TRUE(s.kestrix->begin());
        ASSERT_TRUE(s.waitForUpdates(5, s.sim.updateCount()));
        EXPECT_TRUE(s.kestrix->end());
        EXPECT_EQ(qtest::countOf(again.finish(), "FAILED"), 0u);
    }
}

TEST(LoopStop, FirstFrequencyValueComesAfterTwoHundredFortyNineCycles) {
    struct Row {
        uint64_t answered;  // update frames the adapter answers before it goes quiet
        bool measured;
    };
    for (const Row& row : {Row{248, false}, Row{249, true}, Row{300, true}}) {
        SCOPED_TRACE(row.answered);
        LoopSim s;
        s.listDrive(10);
        ksim::Fault quiet{ksim::Match::onCommand(ksim::CMD_UPDATE), ksim::FaultKind::NoAnswer};
        quiet.times = -1;
        quiet.skip = static_cast<unsigned>(row.answered);
        s.sim.addFault(quiet);

        qtest::StdoutCapture capture;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.kestrix->begin());
        ASSERT_TRUE(s.waitForLoopStop());
        ASSERT_TRUE(s.kestrix->end());
        const auto took = std::chrono::steady_clock::now() - started;
        capture.finish();

        EXPECT_EQ(s.kestrix->msgsSent.load(), row.answered + 1);
        const float frequency = s.kestrix->actualCommunicationFrequency.load();
        if (!row.measured) {
            EXPECT_EQ(frequency, 0.0f);
            continue;
        }
        // 250 cycles over a window no longer than the whole run: a lower bound that
        // holds however slow the machine is.
        const double runUs = static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        EXPECT_GE(frequency, 250.0 * 1e6 / runUs * 0.999);
        EXPECT_EQ(s.kestrix->getActualCommunicationFrequency(), static_cast<int32_t>(frequency));
    }
}

}  // namespace
