// The update loop moving drive data against the simulator: targets and gains reach
// the simulated drives in the records of each cycle, the drives' state comes back into
// the host's records, and answers that are corrupt or short are not decoded.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>

#include "support/capture.hpp"
#include "support/loop_sim.hpp"

namespace {

using qorvex::Tornel;
using qtest::LoopSim;
using qtest::recordCanId;
using qtest::recordFrameId;
using qtest::recordValue;

// Frame ids of the per-drive command records.
constexpr uint8_t kPoll = 0x05;
constexpr uint8_t kPosition = 0x10;
constexpr uint8_t kVelocity = 0x11;
constexpr uint8_t kImpedance = 0x12;
constexpr uint8_t kMotionTargets = 0x14;

std::vector<uint8_t> frameIds(const std::vector<ksim::Bytes>& records) {
    std::vector<uint8_t> ids;
    for (const ksim::Bytes& r : records) ids.push_back(recordFrameId(r));
    return ids;
}

TEST(LoopDrives, ThreeDrivesFollowTheirTargetsAndReportTheirState) {
    LoopSim s;
    s.listDrive(10);
    s.listDrive(11);
    s.listDrive(12);
    Tornel& pos = s.drive(10);
    Tornel& vel = s.drive(11);
    Tornel& imp = s.drive(12);
    s.prepare(10, qorvex::POSITION_PID);
    s.prepare(11, qorvex::VELOCITY_PID);
    s.prepare(12, qorvex::IMPEDANCE);
    pos.setPositionControllerParams(20.0f, 0.5f, 0.125f, 1.0f);
    vel.setVelocityControllerParams(2.0f, 0.25f, 0.0625f, 0.5f);
    imp.setImpedanceControllerParams(30.0f, 1.5f);

    {
        qtest::StdoutCapture quiet;
        ASSERT_TRUE(s.kestrix->begin());
    }
    pos.setPositionTarget(1.0f);
    vel.setVelocityTarget(2.0f);
    imp.setPositionTarget(-0.5f);

    ASSERT_TRUE(qtest::eventually([&] {
        return pos.isPositionTargetReached() && pos.getState().position == 1.0f &&
               vel.isVelocityTargetReached() && vel.getState().velocity == 2.0f &&
               imp.getState().position == -0.5f;
    })) << "position "
        << pos.getState().position << ", velocity " << vel.getState().velocity
        << ", impedance position " << imp.getState().position;

    // New gains while the loop runs go out once, in the next cycle's record.
    const uint64_t before = s.sim.updateCount();
    pos.setPositionControllerParams(5.0f, 6.0f, 7.0f, 8.0f);
    // Looked for among all records so far, not in the last one only: the gains go out in
    // one cycle, and on a busy machine this check may wake a cycle after it.
    ASSERT_TRUE(s.sim.waitUntil(
        [&] {
            for (const ksim::Bytes& r : s.recordsOf(0))
                if (recordFrameId(r) == kPosition && recordValue(r, 0) == 5.0f) return true;
            return false;
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(s.waitForUpdates(3, before));
    ASSERT_TRUE(s.endQuietly());

    // What the simulated drives hold now is what the host's records say.
    EXPECT_EQ(s.sim.registerValue<float>(10, ksim::reg::position), 1.0f);
    EXPECT_EQ(s.sim.registerValue<float>(11, ksim::reg::velocity), 2.0f);
    EXPECT_EQ(s.sim.registerValue<float>(12, ksim::reg::position), -0.5f);
    EXPECT_NE(pos.getState().statusWord & 0x8000, 0);

    const auto first = [&](std::size_t index) { return s.recordsOf(index).at(0); };
    EXPECT_EQ(recordCanId(first(0)), 10);
    EXPECT_EQ(recordFrameId(first(0)), kPosition);
    EXPECT_EQ(recordValue(first(0), 0), 20.0f);
    EXPECT_EQ(recordValue(first(0), 1), 0.5f);
    EXPECT_EQ(recordValue(first(0), 2), 0.125f);
    EXPECT_EQ(recordValue(first(0), 3), 1.0f);
    EXPECT_EQ(recordCanId(first(1)), 11);
    EXPECT_EQ(recordFrameId(first(1)), kVelocity);
    EXPECT_EQ(recordValue(first(1), 0), 2.0f);
    EXPECT_EQ(recordValue(first(1), 3), 0.5f);
    EXPECT_EQ(recordCanId(first(2)), 12);
    EXPECT_EQ(recordFrameId(first(2)), kImpedance);
    EXPECT_EQ(recordValue(first(2), 0), 30.0f);
    EXPECT_EQ(recordValue(first(2), 1), 1.5f);

    // The changed gains went out in exactly one record; the targets in the last ones.
    std::size_t newGains = 0;
    for (const ksim::Bytes& r : s.recordsOf(0))
        if (recordFrameId(r) == kPosition && recordValue(r, 0) == 5.0f) ++newGains;
    EXPECT_EQ(newGains, 1u);
    const ksim::Bytes last0 = s.recordsOf(0).back();
    const ksim::Bytes last1 = s.recordsOf(1).back();
    const ksim::Bytes last2 = s.recordsOf(2).back();
    EXPECT_EQ(recordFrameId(last0), kMotionTargets);
    EXPECT_EQ(recordValue(last0, 1), 1.0f);
    EXPECT_EQ(recordFrameId(last1), kMotionTargets);
    EXPECT_EQ(recordValue(last1, 0), 2.0f);
    EXPECT_EQ(recordFrameId(last2), kMotionTargets);
    EXPECT_EQ(recordValue(last2, 1), -0.5f);
}

TEST(LoopDrives, ModeChangedBetweenTwoLoopsChangesWhatIsSent) {
    LoopSim s;
    s.listDrive(11);
    Tornel& drive = s.drive(11);
    s.prepare(11, qorvex::VELOCITY_PID);
    qtest::StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->begin());
    drive.setVelocityTarget(1.5f);
    ASSERT_TRUE(qtest::eventually(
        [&] { return drive.isVelocityTargetReached() && drive.getState().velocity == 1.5f; }));
    ASSERT_TRUE(s.kestrix->end());

    // Register path again: the mode change is refused while the loop runs only.
    s.prepare(11, qorvex::POSITION_PID);
    drive.setPositionTarget(0.25f);
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(qtest::eventually([&] {
        return drive.isPositionTargetReached() && drive.getState().position == 0.25f;
    })) << drive.getState().position;
    ASSERT_TRUE(s.kestrix->end());
    EXPECT_EQ(s.sim.registerValue<uint8_t>(11, ksim::reg::controlMode), qorvex::POSITION_PID);
    EXPECT_EQ(recordValue(s.recordsOf(0).back(), 1), 0.25f);
}

TEST(LoopDrives, FirstCyclesSendChangedGainsThenTargets) {
    struct Row {
        const char* name;
        qorvex::TornelMode_E mode;
        std::vector<uint8_t> expected;  // frame ids of the first cycles
    };
    const Row rows[] = {
        {"position", qorvex::POSITION_PID, {kPosition, kVelocity, kMotionTargets, kMotionTargets}},
        {"position profile",
         qorvex::POSITION_PROFILE,
         {kPosition, kVelocity, kMotionTargets, kMotionTargets}},
        {"velocity", qorvex::VELOCITY_PID, {kVelocity, kMotionTargets, kMotionTargets}},
        {"impedance", qorvex::IMPEDANCE, {kImpedance, kMotionTargets, kMotionTargets}},
        {"idle", qorvex::IDLE, {kPoll, kPoll, kPoll}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopSim s;
        s.listDrive(20);
        Tornel& drive = s.drive(20);
        s.prepare(20, row.mode);
        drive.setPositionControllerParams(1.0f, 2.0f, 3.0f, 4.0f);
        drive.setVelocityControllerParams(5.0f, 6.0f, 7.0f, 8.0f);
        drive.setImpedanceControllerParams(9.0f, 10.0f);
        qtest::StdoutCapture quiet;
        ASSERT_TRUE(s.kestrix->begin());
        ASSERT_TRUE(s.waitForUpdates(row.expected.size()));
        ASSERT_TRUE(s.kestrix->end());

        std::vector<uint8_t> ids = frameIds(s.recordsOf(0));
        ASSERT_GE(ids.size(), row.expected.size());
        ids.resize(row.expected.size());
        EXPECT_EQ(ids, row.expected);
        const ksim::Bytes firstRecord = s.recordsOf(0).at(0);
        EXPECT_EQ(firstRecord[2], row.mode == qorvex::IDLE ? 2 : 32);
    }
}

// Counts the answers decoded into a drive's record.
struct DecodeCounter {
    explicit DecodeCounter(Tornel& drive) {
        drive.setResponseCallback([this] { ++count; });
    }
    std::atomic<int> count{0};
};

TEST(LoopDrives, AnswerNotStartingWithUpdateIsSkippedAndTheLoopGoesOn) {
    struct Row {
        const char* name;
        bool corrupt;
    };
    for (const Row& row : {Row{"corrupt first byte", true}, Row{"intact", false}}) {
        SCOPED_TRACE(row.name);
        LoopSim s;
        s.listDrive(10);
        Tornel& drive = s.drive(10);
        DecodeCounter decoded(drive);
        if (row.corrupt) {
            ksim::Fault fault{ksim::Match::onCommand(ksim::CMD_UPDATE), ksim::FaultKind::Corrupt};
            fault.value = 0;
            fault.times = -1;
            s.sim.addFault(fault);
        }
        qtest::StdoutCapture capture;
        ASSERT_TRUE(s.kestrix->begin());
        ASSERT_TRUE(s.waitForUpdates(30));
        ASSERT_TRUE(s.kestrix->end());
        const std::string text = capture.finish();
        EXPECT_EQ(qtest::countOf(text, "Did not receive response"), 0u) << text;
        EXPECT_GE(s.kestrix->msgsSent.load(), 30u);
        if (row.corrupt) {
            EXPECT_EQ(decoded.count.load(), 0);
        } else {
            EXPECT_GE(decoded.count.load(), 29);
        }
    }
}

TEST(LoopDrives, ShortAnswerDecodesOnlyTheRecordsItHoldsWhole) {
    // The loop's own 100 ms answer wait: every short answer costs one full wait.
    LoopSim s(qtest::LinkKind::Usb, true, 0);
    s.listDrive(10);
    s.listDrive(11);
    Tornel& whole = s.drive(10);
    Tornel& cut = s.drive(11);
    s.prepare(10, qorvex::VELOCITY_PID);
    s.prepare(11, qorvex::VELOCITY_PID);
    DecodeCounter wholeDecoded(whole);
    DecodeCounter cutDecoded(cut);
    ksim::Fault fault{ksim::Match::onCommand(ksim::CMD_UPDATE), ksim::FaultKind::Truncate};
    fault.value = 1 + 36 + 20;  // the second record ends after its position bytes
    fault.times = -1;
    s.sim.addFault(fault);

    {
        qtest::StdoutCapture quiet;
        ASSERT_TRUE(s.kestrix->begin());
    }
    whole.setVelocityTarget(1.0f);
    cut.setVelocityTarget(1.0f);
    ASSERT_TRUE(qtest::eventually([&] { return whole.getState().velocity == 1.0f; }));
    ASSERT_TRUE(s.endQuietly());
    EXPECT_GE(wholeDecoded.count.load(), 2);
    EXPECT_EQ(cutDecoded.count.load(), 0);
    EXPECT_EQ(cut.getState().velocity, 0.0f);
}

}  // namespace
