// Starting and stopping the update loop against the simulated adapter over a pty, on
// the USB and the UART framing: frames and answers, the requests' waits, the log lines,
// refusals, and an adapter that does not acknowledge the start or the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>

#include "support/capture.hpp"
#include "support/fake_bus.hpp"
#include "support/loop_sim.hpp"
#include "support/private_dev.hpp"

namespace {

using qorvex::Kestrix;
using qtest::LinkKind;
using qtest::logFail;
using qtest::logOk;
using qtest::LoopSim;

class LoopOnLink : public ::testing::TestWithParam<LinkKind> {};

INSTANTIATE_TEST_SUITE_P(Links, LoopOnLink, ::testing::Values(LinkKind::Usb, LinkKind::Uart),
                         [](const auto& info) { return qtest::linkName(info.param); });

TEST_P(LoopOnLink, EmptyDriveListExchangesOneByteFrames) {
    LoopSim s(GetParam());
    qtest::StdoutCapture capture;
    ASSERT_TRUE(s.kestrix->begin());
    EXPECT_TRUE(s.kestrix->inUpdateMode());
    EXPECT_TRUE(s.sim.inUpdateLoop());
    // On the USB and UART links begin() runs two threads, one transmitting update frames and one
    // receiving the answers.
    EXPECT_TRUE(s.kestrix->transmitterThread.joinable());
    EXPECT_TRUE(s.kestrix->receiverThread.joinable());
    // Waits until at least 25 update frames have gone through. This keeps the loop running long
    // enough that the frame checks below have something to inspect.
    ASSERT_TRUE(s.waitForUpdates(25));
    ASSERT_TRUE(s.kestrix->end());
    EXPECT_EQ(capture.finish(),
              logOk("Beginnig auto update loop mode") + logOk("Ending auto update loop mode"));

    // end() joins both threads, so neither thread object is joinable afterwards.
    EXPECT_FALSE(s.kestrix->inUpdateMode());
    EXPECT_FALSE(s.sim.inUpdateLoop());
    EXPECT_FALSE(s.kestrix->transmitterThread.joinable());
    EXPECT_FALSE(s.kestrix->receiverThread.joinable());

    const std::vector<ksim::Bytes> frames = s.updateFrames();
    // The count can exceed 25, because frames keep flowing between the wait and the END.
    ASSERT_GE(frames.size(), 25u);
    // With no drives listed, each update frame carries only its command byte.
    for (const ksim::Bytes& frame : frames) EXPECT_EQ(frame, ksim::Bytes{ksim::CMD_UPDATE});
    // Every frame sent reached the adapter before its END did.
    EXPECT_EQ(s.kestrix->msgsSent.load(), frames.size());
}

// A child of fork() inherits the adapter object with its loop running, but neither the
// loop's threads nor the adapter: dropping its copy must end promptly (no join of threads
// that are not there) and send nothing, so the parent's loop goes on.
TEST_P(LoopOnLink, ChildOfForkDroppingItsCopyLeavesTheParentsLoopRunning) {
    LoopSim s(GetParam());
    s.listDrive(10);
    qtest::StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(10));
    // The lambda runs in a forked child, which has copies of the adapter object and the bus but
    // not their threads.
    const auto child = qtest::runInChild(
        [&] {
            // Dropping the copy in the child runs the destructor that, in the parent, would stop
            // the loop and send END.
            s.kestrix.reset();
            s.bus.reset();
            return 0;
        },
        20000);
    ASSERT_FALSE(child.timedOut) << "the child hung dropping its copy";
    ASSERT_EQ(child.exitCode, 0) << child.problem;

    EXPECT_TRUE(s.sim.inUpdateLoop());
    // The flag lives in per-process memory after fork. False here shows that the parent's loop did
    // not stop because of anything the child did on the shared line.
    EXPECT_FALSE(s.kestrix->shouldStopTransmitter.load());
    const uint64_t since = s.updateFrames().size();
    // Counts 50 further updates beyond the frames already seen, so the parent's loop must still be
    // producing frames.
    EXPECT_TRUE(s.waitForUpdates(50, since));
    EXPECT_TRUE(s.kestrix->end());
    EXPECT_FALSE(s.sim.inUpdateLoop());
    // Only the parent ever asked the adapter to end the loop.
    EXPECT_EQ(s.requests->transmitsWithCommand(ksim::CMD_END).size(), 1u);
}

TEST_P(LoopOnLink, RequestsAskForTheirWaits) {
    LoopSim s(GetParam());
    s.listDrive(10);
    s.listDrive(11);
    qtest::StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(10));
    ASSERT_TRUE(s.kestrix->end());

    const auto begins = s.requests->transmitsWithCommand(qorvex::BUS_FRAME_BEGIN);
    ASSERT_EQ(begins.size(), 1u);
    // BEGIN is two bytes long and is the only request that waits 10 ms for its answer. END waits
    // 100 ms.
    EXPECT_EQ(begins[0].length, 2);
    EXPECT_TRUE(begins[0].waitForResponse);
    EXPECT_EQ(begins[0].timeoutMs, 10);
    const auto ends = s.requests->transmitsWithCommand(qorvex::BUS_FRAME_END);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].timeoutMs, 100);
    // The simulator saw the same two-byte requests the transport was asked to send.
    EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_BEGIN), (std::vector<ksim::Bytes>{{6, 0}}));
    EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_END), (std::vector<ksim::Bytes>{{7, 0}}));

    const auto updates = s.requests->transmitsWithCommand(qorvex::BUS_FRAME_UPDATE);
    ASSERT_FALSE(updates.empty());
    for (const auto& t : updates) {
        // The length is one command byte plus 36 bytes per listed drive: here 1 + 2 * 36 = 73 for
        // two drives.
        EXPECT_EQ(t.length, 1 + 2 * 36);
        // Update frames do not wait for an answer; the receiver thread reads the answers
        // separately.
        EXPECT_FALSE(t.waitForResponse);
    }
    // The receiver asks for one whole answer with 100 ms, and for nothing else.
    const auto receives = s.requests->receives();
    ASSERT_EQ(receives.size(), 1u);
    // Receives are keyed by their (length, timeout) pair. A single key means every read asked for
    // 73 bytes with a 100 ms wait.
    EXPECT_EQ(receives.begin()->first, std::make_pair(1 + 2 * 36, 100));
}

TEST_P(LoopOnLink, BeginTwiceIsRefusedAndTheLoopGoesOn) {
    LoopSim s(GetParam());
    s.listDrive(10);
    qtest::StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(5));
    // Closing the first capture means the refusal line below is checked on its own.
    quiet.finish();

    qtest::StdoutCapture capture;
    EXPECT_FALSE(s.kestrix->begin());
    EXPECT_EQ(capture.finish(), logFail("Cannot run 'begin', already in update mode."));
    // The refused begin() put no second BEGIN on the line.
    EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_BEGIN).size(), 1u);
    EXPECT_TRUE(s.kestrix->inUpdateMode());

    const uint64_t before = s.sim.updateCount();
    EXPECT_TRUE(s.waitForUpdates(5, before));
    qtest::StdoutCapture quietEnd;
    EXPECT_TRUE(s.kestrix->end());
}

// Discovery, the drive-list reads and the CAN settings use the transport the loop
// threads own: while the loop runs each refuses with one failure line, puts nothing
// on the line, and the loop goes on undisturbed.
TEST_P(LoopOnLink, RegisterPathRefusesWhileTheLoopRuns) {
    LoopSim s(GetParam());
    s.listDrive(10);
    // The drive record is taken before begin(), while the register path is still allowed.
    qorvex::Tornel& drive = s.drive(10);
    {
        qtest::StdoutCapture quiet;
        ASSERT_TRUE(s.kestrix->begin());
    }
    ASSERT_TRUE(s.waitForUpdates(5));

    struct Row {
        const char* name;
        std::function<bool()> refused;
        std::string line;
    };
    Kestrix& k = *s.kestrix;
    // Each lambda returns true when the call was refused, either by a false result or an empty
    // ping list.
    const Row rows[] = {
        {"configTornelCan", [&] { return !k.configTornelCan(10, 20, qorvex::BAUD_2M, 0, true); },
         logFail("CAN config change failed!")},
        {"ping", [&] { return k.ping().empty(); }, logFail("Pinging drives failed")},
        {"ping at a rate", [&] { return k.ping(qorvex::BAUD_8M).empty(); },
         logFail("Pinging drives failed")},
        {"checkTornelForBaudrate", [&] { return !k.checkTornelForBaudrate(10); },
         logFail("Baudrate check failed at ID: 10")},
        {"updateTornelState",
         [&] {
             // updateTornelState is judged only by the log line it prints.
             k.updateTornelState(drive);
             return true;
         },
         logFail("State update failed at ID: 10")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qtest::StdoutCapture capture;
        EXPECT_TRUE(row.refused());
        EXPECT_EQ(capture.finish(), row.line);
        const uint64_t after = s.sim.updateCount();
        // After each refusal, three more updates must still arrive.
        EXPECT_TRUE(s.waitForUpdates(3, after));
    }
    EXPECT_FALSE(k.shouldStopTransmitter.load());
    // A refused ping(rate) leaves the recorded rate alone.
    EXPECT_EQ(k.getCurrentBaudrate(), qorvex::BAUD_1M);
    ASSERT_TRUE(s.endQuietly());

    // From BEGIN to END the adapter received update frames only...
    const std::vector<ksim::RequestRecord> requests = s.sim.requests();
    // Builds a predicate on a request's first byte. Empty records never match.
    const auto isCommand = [](uint8_t command) {
        return [command](const ksim::RequestRecord& r) {
            return !r.bytes.empty() && r.bytes[0] == command;
        };
    };
    const auto begin = std::find_if(requests.begin(), requests.end(), isCommand(ksim::CMD_BEGIN));
    // The search for END starts at BEGIN, so an earlier END is not counted. If no BEGIN exists,
    // both iterators reach the end and the assert fails.
    const auto end = std::find_if(begin, requests.end(), isCommand(ksim::CMD_END));
    ASSERT_NE(end, requests.end());
    // Starting at begin + 1 skips the BEGIN request itself.
    for (auto r = begin + 1; r != end; ++r)
        EXPECT_EQ(int{r->bytes.at(0)}, int{ksim::CMD_UPDATE})
            << "request " << (r - requests.begin());
    // ...and the transport was asked for nothing but the loop's own exchanges.
    const auto transmits = s.requests->transmits();
    const auto from = std::find_if(transmits.begin(), transmits.end(), [](const auto& t) {
        return t.command == qorvex::BUS_FRAME_BEGIN;
    });
    const auto to = std::find_if(from, transmits.end(),
                                 [](const auto& t) { return t.command == qorvex::BUS_FRAME_END; });
    ASSERT_NE(to, transmits.end());
    for (auto t = from + 1; t != to; ++t) EXPECT_EQ(int{t->command}, int{qorvex::BUS_FRAME_UPDATE});
    // Still a single receive key, so no refused call read from the line.
    EXPECT_EQ(s.requests->receives().size(), 1u);
    // The drive kept its id and the adapter its rate.
    EXPECT_TRUE(s.sim.hasDrive(10));
    EXPECT_FALSE(s.sim.hasDrive(20));
    EXPECT_EQ(s.sim.rateMbps(), 1);
}

TEST_P(LoopOnLink, EndWithoutBeginSaysAndSendsNothing) {
    LoopSim s(GetParam());
    s.listDrive(10);
    // Takes a snapshot of the request count so the check below shows that end() put nothing on the
    // line.
    const uint64_t requests = s.sim.requestCount();
    qtest::StdoutCapture capture;
    EXPECT_FALSE(s.kestrix->end());
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(s.sim.requestCount(), requests);
    EXPECT_FALSE(s.kestrix->inUpdateMode());
}

TEST_P(LoopOnLink, UnacknowledgedBeginStartsNothing) {
    LoopSim s(GetParam());
    s.listDrive(10);
    // The adapter receives BEGIN but never answers it.
    s.sim.addFault({ksim::Match::onCommand(ksim::CMD_BEGIN), ksim::FaultKind::NoAnswer});
    qtest::StdoutCapture capture;
    EXPECT_FALSE(s.kestrix->begin());
    const std::string text = capture.finish();
    EXPECT_EQ(qtest::countOf(text, logFail("Failed to begin auto update loop mode")), 1u) << text;
    EXPECT_EQ(qtest::countOf(text, "Beginnig"), 0u) << text;
    EXPECT_FALSE(s.kestrix->inUpdateMode());
    EXPECT_FALSE(s.kestrix->transmitterThread.joinable());
    EXPECT_FALSE(s.kestrix->receiverThread.joinable());
    // No thread was started, so no update frame was counted.
    EXPECT_EQ(s.kestrix->msgsSent.load(), 0u);

    // The adapter did enter its loop; a later begin is still allowed and works.
    qtest::StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(3));
    EXPECT_TRUE(s.kestrix->end());
}

TEST_P(LoopOnLink, UnacknowledgedEndStopsTheThreadsAndKeepsUpdateMode) {
    LoopSim s(GetParam());
    s.listDrive(10);
    s.listDrive(11);
    // Both drives are put in a mode so that end() has drives to disable.
    s.prepare(10, qorvex::VELOCITY_PID);
    s.prepare(11, qorvex::VELOCITY_PID);
    qtest::StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(5));
    quiet.finish();

    // Only the first END goes unanswered; the second end() below is acknowledged.
    s.sim.addFault({ksim::Match::onCommand(ksim::CMD_END), ksim::FaultKind::NoAnswer});
    qtest::StdoutCapture first;
    EXPECT_FALSE(s.kestrix->end());
    const std::string refused = first.finish();
    // Uses find rather than equality, because other lines may come before these three.
    EXPECT_NE(refused.find(logFail("Enabling/Disabling failed at ID: 10") +
                           logFail("Enabling/Disabling failed at ID: 11") +
                           logFail("Ending auto update loop mode")),
              std::string::npos)
        << refused;
    // The threads are stopped and joined, but update mode remains, so end() must be called again.
    EXPECT_TRUE(s.kestrix->inUpdateMode());
    EXPECT_FALSE(s.kestrix->transmitterThread.joinable());
    EXPECT_FALSE(s.kestrix->receiverThread.joinable());
    const size_t framesAfterStop = s.updateFrames().size();
    // The threads stopped before END was sent, so every frame they sent is counted.
    EXPECT_EQ(s.kestrix->msgsSent.load(), framesAfterStop);
    qtest::StdoutCapture refusedBegin;
    // begin() stays refused until an acknowledged end() clears update mode.
    EXPECT_FALSE(s.kestrix->begin());
    EXPECT_EQ(refusedBegin.finish(), logFail("Cannot run 'begin', already in update mode."));

    // Asked again, the adapter acknowledges: the drives are disabled on the way out.
    qtest::StdoutCapture second;
    EXPECT_TRUE(s.kestrix->end());
    EXPECT_EQ(second.finish(), logOk("Disabling successful at ID: 10") +
                                   logOk("Disabling successful at ID: 11") +
                                   logOk("Ending auto update loop mode"));
    EXPECT_FALSE(s.kestrix->inUpdateMode());
    EXPECT_EQ(s.sim.registerValue<uint16_t>(10, ksim::reg::controlWord), 64);
    EXPECT_EQ(s.sim.registerValue<uint16_t>(11, ksim::reg::controlWord), 64);
    // The second end() sent no further update frames.
    EXPECT_EQ(s.updateFrames().size(), framesAfterStop);
    EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_END).size(), 2u);
}

TEST_P(LoopOnLink, BeginEndBeginRunsAFreshLoop) {
    LoopSim s(GetParam());
    s.listDrive(10);
    qtest::StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(20));
    ASSERT_TRUE(s.kestrix->end());
    // The first loop's update count is the starting point for counting the second loop's updates.
    const uint64_t firstLoop = s.sim.updateCount();

    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(s.waitForUpdates(10, firstLoop));
    ASSERT_TRUE(s.kestrix->end());
    // msgsSent counts from zero again: the second loop's frames only.
    EXPECT_EQ(s.kestrix->msgsSent.load(), s.updateFrames().size() - firstLoop);
    EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_BEGIN).size(), 2u);
    EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_END).size(), 2u);
}

// setTransmitDelayUs raises values below 20 to 20 and keeps everything else. For example, 5 and 19
// become 20, while 21 and 4000000000 are stored unchanged.
TEST(LoopSettings, TransmitDelayIsNeverBelowTwentyMicroseconds) {
    struct Row {
        uint32_t asked;
        uint32_t stored;
    };
    const Row rows[] = {
        {5, 20}, {0, 20}, {19, 20}, {20, 20}, {21, 21}, {1000, 1000}, {4000000000u, 4000000000u}};
    // The fake has no adapter behind it; the check after the loop confirms that setting the delay
    // sent nothing.
    qtest::FakeKestrix fake;
    for (const Row& row : rows) {
        fake.kestrix->setTransmitDelayUs(row.asked);
        EXPECT_EQ(fake.kestrix->transmitDelayUs.load(), row.stored) << row.asked;
    }
    EXPECT_TRUE(fake.bus->sent.empty());
}

// The float is cast toward zero, so 0.99 gives 0, 123.9 gives 123 and 2000.5 gives 2000.
TEST(LoopSettings, FrequencyIsReportedTruncatedTowardZero) {
    struct Row {
        float measured;
        int32_t reported;
    };
    const Row rows[] = {{0.0f, 0}, {0.99f, 0}, {123.9f, 123}, {2000.5f, 2000}, {7.0f, 7}};
    qtest::FakeKestrix fake;
    for (const Row& row : rows) {
        // The test writes the measured field directly, without any loop running.
        fake.kestrix->actualCommunicationFrequency = row.measured;
        EXPECT_EQ(fake.kestrix->getActualCommunicationFrequency(), row.reported) << row.measured;
    }
}

}  // namespace
