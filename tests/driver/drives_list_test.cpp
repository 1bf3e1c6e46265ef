// The adapter's drive list against the simulated adapter and drives: adding drives
// with their firmware-version warnings, the 16-drive limit, look-up, state refresh
// and the data-rate probe.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "support/capture.hpp"
#include "support/sim_adapter.hpp"

using qtest::DrivesSim;
using qtest::failLine;
using qtest::okLine;
using qtest::StdoutCapture;

namespace {

// Drives the adapter's drive list against the simulated adapter and drives. thrownText runs a
// callable and returns the const char* text it throws, or "<nothing thrown>". addTornel is checked
// for its firmware-version warnings, the 16-drive limit, ids already listed, failed add exchanges,
// update mode and the quiet adapter. addTornelRetrying repeats missed adds up to
// qorvex::kDriveAddAttempts times. Further tests cover look-up with getTornelFromList, the
// seven-register state refresh in updateTornelState, and the rate probe in checkTornelForBaudrate.
std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const char* text) {
        return text;
    }
    return "<nothing thrown>";
}

// warning is the suffix of the warning line; null means only the success line is expected.
struct VersionCase {
    const char* name;
    ksim::Version version;
    const char* warning;  // nullptr: no warning line
};

class AddTornelVersion : public ::testing::TestWithParam<VersionCase> {};

// Any version warning is printed before the success line, and the drive is added either way, both
// to the host list and to the adapter's update list.
TEST_P(AddTornelVersion, WarnsButAddsTheDrive) {
    const VersionCase& c = GetParam();
    DrivesSim s;
    s.addDrive(11, c.version);
    StdoutCapture out;
    EXPECT_TRUE(s.kestrix->addTornel(11, true));
    std::string expected;
    if (c.warning) expected += failLine(std::string("TORNEL's firmware with ID: 11") + c.warning);
    expected += okLine("Added TORNEL with ID: 11");
    EXPECT_EQ(out.finish(), expected);
    ASSERT_EQ(s.kestrix->tornels.size(), 1u);
    EXPECT_EQ(s.kestrix->tornels[0].getCanId(), 11);
    EXPECT_EQ(s.sim.updateList(), std::vector<uint16_t>{11});
}

// Appended to "TORNEL's firmware with ID: 11" to form the warning line.
const char* const kOutdated = " is outdated. Please update it using Tolvane.";
const char* const kFuture = " is a future version. Some features may not work as expected!";

// 2.4.x with 'r' or 's' gives no warning. 2.4.0 with 'a', and any version below 2.4, is outdated.
// 2.5.0 and above is a future version.
INSTANTIATE_TEST_SUITE_P(
    Versions, AddTornelVersion,
    ::testing::Values(VersionCase{"v2_4_0_r", ksim::makeVersion(2, 4, 0, 'r'), nullptr},
                      VersionCase{"v2_4_9_r", ksim::makeVersion(2, 4, 9, 'r'), nullptr},
                      VersionCase{"v2_4_0_s", ksim::makeVersion(2, 4, 0, 's'), nullptr},
                      VersionCase{"v2_4_0_a", ksim::makeVersion(2, 4, 0, 'a'), kOutdated},
                      VersionCase{"v2_3_9_r", ksim::makeVersion(2, 3, 9, 'r'), kOutdated},
                      VersionCase{"v1_9_0_r", ksim::makeVersion(1, 9, 0, 'r'), kOutdated},
                      VersionCase{"v2_5_0_r", ksim::makeVersion(2, 5, 0, 'r'), kFuture},
                      VersionCase{"v3_0_0_r", ksim::makeVersion(3, 0, 0, 'r'), kFuture}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// Ids 10 to 25 fill the 16 places. The 17th is refused without a drive-add request. An id already
// on the full list still returns true and sends nothing. out.text() reads the output so far
// without ending the capture.
TEST(AddTornel, SixteenDrivesFitTheSeventeenthIsRefusedWithoutSending) {
    DrivesSim s;
    for (uint16_t id = 10; id < 26; ++id) s.listDrive(id);
    ASSERT_EQ(s.kestrix->tornels.size(), 16u);
    s.addDrive(26);
    const auto addsBefore = s.sim.requestsWithCommand(ksim::CMD_ADD).size();
    const auto requestsBefore = s.sim.requestCount();

    StdoutCapture out;
    EXPECT_FALSE(s.kestrix->addTornel(26, true));
    EXPECT_EQ(out.text(), failLine("Cannot add more than 16 TORNELs"));
    EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_ADD).size(), addsBefore);

    // An id that is already listed still answers true, also on a full list.
    EXPECT_TRUE(s.kestrix->addTornel(12, true));
    EXPECT_EQ(out.finish(), failLine("Cannot add more than 16 TORNELs") +
                                okLine("TORNEL with ID: 12 is already on the update list."));
    EXPECT_EQ(s.sim.requestCount(), requestsBefore);
    EXPECT_EQ(s.kestrix->tornels.size(), 16u);
    // List order is the order of adding.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(s.kestrix->tornels[i].getCanId(), 10 + i);
}

// An already-listed id sends nothing, and its line is printed even when the print flag is false.
TEST(AddTornel, AlreadyListedSendsNothing) {
    DrivesSim s;
    s.listDrive(30);
    const auto before = s.sim.requestCount();
    StdoutCapture out;
    EXPECT_TRUE(s.kestrix->addTornel(30, false));
    EXPECT_EQ(out.finish(), okLine("TORNEL with ID: 30 is already on the update list."));
    EXPECT_EQ(s.sim.requestCount(), before);
    EXPECT_EQ(s.kestrix->tornels.size(), 1u);
}

// For id 0x0312 the add payload carries the id low byte first, after a leading 3. The timeouts are
// 2 ms for the add exchange and 10 ms for each of the two register reads.
TEST(AddTornel, DriveAddRequestCarriesTheIdAndItsTimeout) {
    DrivesSim s;
    s.addDrive(0x0312);
    StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->addTornel(0x0312, true));
    auto adds = s.sim.requestsWithCommand(ksim::CMD_ADD);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0], (ksim::Bytes{3, 0x12, 0x03}));
    // The drive-add exchange allows 2 ms; the two register reads 10 ms each.
    std::vector<int> timeouts;
    for (const auto& r : s.bus->requests())
        if (r.command == ksim::CMD_ADD || r.command == ksim::CMD_GENERIC)
            timeouts.push_back(r.timeoutMs);
    EXPECT_EQ(timeouts, (std::vector<int>{2, 10, 10}));
}

// A corrupted status byte on the add answer fails the add. The failure line appears only when
// printFailure is set, the list stays empty, and no register is read.
TEST(AddTornel, FailedDriveAddExchangeReportsOnlyWhenAsked) {
    for (bool printFailure : {true, false}) {
        SCOPED_TRACE(printFailure);
        DrivesSim s;
        s.addDrive(11);
        // The adapter answers 3 with a status other than "done".
        s.sim.addFault(
            ksim::Fault{ksim::Match::onCommand(ksim::CMD_ADD), ksim::FaultKind::Corrupt, 1});
        StdoutCapture out;
        EXPECT_FALSE(s.kestrix->addTornel(11, printFailure));
        EXPECT_EQ(out.finish(), printFailure ? failLine("Failed to add TORNEL with ID: 11") : "");
        EXPECT_TRUE(s.kestrix->tornels.empty());
        // Nothing was read from the drive.
        EXPECT_EQ(s.sim.genericCount(), 0u);
    }
}

// The fault's last field is the number of add answers it spoils. With n - 1 spoiled answers, the
// last attempt succeeds and n - 1 + 1 = n adds are sent. With n spoiled answers, all n attempts
// fail. Either way only one adapter line is printed: the final result.
TEST(AddTornelRetrying, MissedAcknowledgementsAreRetriedOnlyTheLastFailureReported) {
    const int n = qorvex::kDriveAddAttempts;
    struct Row {
        const char* name;
        ksim::FaultKind fault;
        int failures;
        bool listed;
    };
    const Row rows[] = {{"no answer, then taken", ksim::FaultKind::NoAnswer, n - 1, true},
                        {"refused, then taken", ksim::FaultKind::Corrupt, n - 1, true},
                        {"refused every time", ksim::FaultKind::Corrupt, n, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DrivesSim s;
        s.addDrive(11);
        // Corrupt byte 1: a status other than "done".
        s.sim.addFault(ksim::Fault{ksim::Match::onCommand(ksim::CMD_ADD), row.fault, 1,
                                   row.failures});
        StdoutCapture out;
        EXPECT_EQ(qorvex::addTornelRetrying(*s.kestrix, 11, true), row.listed);
        // The adapter log only: a missed answer also has the transport's own line.
        std::string log;
        std::istringstream lines(out.finish());
        // Lines from the transport starting with "[USB] " are dropped, leaving only the adapter's
        // own result line.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("[USB] ", 0) != 0) log += line + "\n";
        EXPECT_EQ(log, row.listed ? okLine("Added TORNEL with ID: 11")
                                  : failLine("Failed to add TORNEL with ID: 11"));
        EXPECT_EQ(s.kestrix->tornels.size(), row.listed ? 1u : 0u);
        EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_ADD).size(),
                  static_cast<std::size_t>(row.listed ? row.failures + 1 : n));
    }
}

// A full list is refused once, without retries. After begin(), addTornelRetrying returns false
// without sending any add request.
TEST(AddTornelRetrying, AFullListOrTheLoopIsNotTriedAgain) {
    DrivesSim s;
    for (uint16_t id = 10; id < 26; ++id) s.listDrive(id);
    s.addDrive(26);
    StdoutCapture out;
    EXPECT_FALSE(qorvex::addTornelRetrying(*s.kestrix, 26, true));
    EXPECT_EQ(out.finish(), failLine("Cannot add more than 16 TORNELs"));

    DrivesSim looping;
    looping.listDrive(11);
    looping.addDrive(12);
    ASSERT_TRUE(looping.kestrix->begin());
    const auto addsBefore = looping.sim.requestsWithCommand(ksim::CMD_ADD).size();
    EXPECT_FALSE(qorvex::addTornelRetrying(*looping.kestrix, 12, true));
    EXPECT_EQ(looping.sim.requestsWithCommand(ksim::CMD_ADD).size(), addsBefore);
    EXPECT_TRUE(looping.kestrix->end());
}

// With no drive at 40, the adapter still takes the add, but the version read fails and the host
// list stays empty. Once the drive exists, a second call sends the add again and lists it.
TEST(AddTornel, UnreadableVersionLeavesTheHostListAloneAndARetrySendsTheAddAgain) {
    DrivesSim s;
    StdoutCapture out;
    EXPECT_FALSE(s.kestrix->addTornel(40, false));
    EXPECT_EQ(out.text(), failLine("Unable to read TORNEL's firmware version! Please check the "
                                   "ID, or update the TORNEL with Tolvane."));
    EXPECT_TRUE(s.kestrix->tornels.empty());
    EXPECT_EQ(s.sim.updateList(), std::vector<uint16_t>{40});

    s.addDrive(40);
    EXPECT_TRUE(s.kestrix->addTornel(40, false));
    EXPECT_EQ(s.sim.requestsWithCommand(ksim::CMD_ADD).size(), 2u);
    EXPECT_EQ(s.kestrix->tornels.size(), 1u);
}

// Update mode refuses silently even with the print flag set, and sends nothing.
TEST(AddTornel, RefusedSilentlyInUpdateMode) {
    DrivesSim s;
    s.addDrive(11);
    s.forceUpdateMode(true);
    const auto before = s.sim.requestCount();
    StdoutCapture out;
    EXPECT_FALSE(s.kestrix->addTornel(11, true));
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(s.sim.requestCount(), before);
    EXPECT_TRUE(s.kestrix->tornels.empty());
}

// The 1.0.0 drive would normally warn, the second add is a duplicate and id 99 has no drive. The
// quiet adapter prints nothing for any of them and gives the same results as the verbose one.
TEST(AddTornel, QuietAdapterPrintsNothingAndGivesTheSameResults) {
    DrivesSim s(false);
    s.addDrive(11, ksim::makeVersion(1, 0, 0));
    StdoutCapture out;
    EXPECT_TRUE(s.kestrix->addTornel(11, true));
    EXPECT_TRUE(s.kestrix->addTornel(11, true));
    EXPECT_FALSE(s.kestrix->addTornel(99, true));
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(s.kestrix->tornels.size(), 1u);
}

// A new record's state is filled from the drive's registers during the add.
TEST(AddTornel, NewRecordStartsFromTheDrivesRegisters) {
    DrivesSim s;
    s.addDrive(15);
    s.sim.setRegister<float>(15, ksim::reg::position, 1.25f);
    s.sim.setRegister<uint16_t>(15, ksim::reg::statusWord, 0x0201);
    StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->addTornel(15, true));
    qorvex::Tornel::State st = s.kestrix->tornels[0].getState();
    EXPECT_EQ(st.position, 1.25f);
    EXPECT_EQ(st.statusWord, 0x0201);
}

// Look-up returns a reference into tornels itself, so the addresses match. An unknown id throws
// and prints nothing.
TEST(GetTornelFromList, FindsListedRecordsAndThrowsForOthers) {
    DrivesSim s;
    s.listDrive(21);
    s.listDrive(22);
    EXPECT_EQ(s.kestrix->getTornelFromList(22).getCanId(), 22);
    EXPECT_EQ(s.kestrix->getTornelFromList(21).getCanId(), 21);
    EXPECT_EQ(&s.kestrix->getTornelFromList(22), &s.kestrix->tornels[1]);
    StdoutCapture out;
    EXPECT_EQ(thrownText([&] { s.kestrix->getTornelFromList(23); }),
              "getTornelFromList(id): Id not found on the list!");
    EXPECT_EQ(out.finish(), "");
}

// A temperature register value and the byte the state must hold for it.
struct TemperatureCase {
    float registerValue;
    uint8_t stateByte;
};

// The temperature is rounded to the nearest whole number (31.4 gives 31, 31.6 gives 32) and
// clamped to [0, 255]. NaN gives 0 and infinity gives 255. All seven registers are read in this
// fixed order, and the same record is refreshed on every pass of the loop.
TEST(UpdateTornelState, ReadsTheSevenRegistersInOneFrame) {
    const TemperatureCase temps[] = {
        {31.4f, 31},
        {31.6f, 32},
        {0.0f, 0},
        {-5.0f, 0},
        {254.6f, 255},
        {300.0f, 255},
        {1e30f, 255},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 255},
    };
    DrivesSim s;
    s.listDrive(12);
    qorvex::Tornel& t = s.kestrix->getTornelFromList(12);
    for (const TemperatureCase& c : temps) {
        SCOPED_TRACE(c.registerValue);
        s.sim.setRegister<float>(12, ksim::reg::position, 1.5f);
        s.sim.setRegister<float>(12, ksim::reg::velocity, -2.0f);
        s.sim.setRegister<float>(12, ksim::reg::torque, 0.25f);
        s.sim.setRegister<float>(12, ksim::reg::reg0024, 3.0f);
        s.sim.setRegister<float>(12, ksim::reg::reg0023, -4.5f);
        s.sim.setRegister<float>(12, ksim::reg::temperature, c.registerValue);
        s.sim.setRegister<uint16_t>(12, ksim::reg::statusWord, 0x8001);
        const auto readsBefore = s.sim.registerReads(12).size();
        s.kestrix->updateTornelState(t);

        qorvex::Tornel::State st = t.getState();
        EXPECT_EQ(st.position, 1.5f);
        EXPECT_EQ(st.velocity, -2.0f);
        EXPECT_EQ(st.torque, 0.25f);
        EXPECT_EQ(st.outputEncoderPosition, 3.0f);
        EXPECT_EQ(st.outputEncoderVelocity, -4.5f);
        EXPECT_EQ(st.temperature, c.stateByte);
        // The four-byte temperature never spills into the status word.
        EXPECT_EQ(st.statusWord, 0x8001);

        auto reads = s.sim.registerReads(12);
        ASSERT_EQ(reads.size(), readsBefore + 7);
        const uint16_t order[] = {ksim::reg::position,  ksim::reg::velocity, ksim::reg::torque,
                                  ksim::reg::reg0024,   ksim::reg::reg0023,  ksim::reg::temperature,
                                  ksim::reg::statusWord};
        for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(reads[readsBefore + i].reg, order[i]);
    }
}

// When the drive stops answering, every state field is set to zero and nothing is printed.
TEST(UpdateTornelState, SilentDriveZeroesTheState) {
    DrivesSim s;
    s.addDrive(12);
    s.sim.setRegister<float>(12, ksim::reg::position, 7.0f);
    s.sim.setRegister<float>(12, ksim::reg::temperature, 40.0f);
    s.sim.setRegister<uint16_t>(12, ksim::reg::statusWord, 0x1234);
    {
        // The add is wrapped in its own capture so that its success line stays out of the checked
        // output.
        StdoutCapture quiet;
        ASSERT_TRUE(s.kestrix->addTornel(12, true));
    }
    qorvex::Tornel& t = s.kestrix->getTornelFromList(12);
    ASSERT_EQ(t.getState().position, 7.0f);
    s.sim.setDrivePresent(12, false);
    StdoutCapture out;
    s.kestrix->updateTornelState(t);
    EXPECT_EQ(out.finish(), "");
    qorvex::Tornel::State st = t.getState();
    EXPECT_EQ(st.position, 0.0f);
    EXPECT_EQ(st.velocity, 0.0f);
    EXPECT_EQ(st.torque, 0.0f);
    EXPECT_EQ(st.outputEncoderPosition, 0.0f);
    EXPECT_EQ(st.outputEncoderVelocity, 0.0f);
    EXPECT_EQ(st.temperature, 0);
    EXPECT_EQ(st.statusWord, 0);
}

// Fields the truncated answer reached keep their values. torque, temperature and statusWord, which
// never arrived, are set to zero.
TEST(UpdateTornelState, ShortAnswerZeroesTheFieldsItDidNotReach) {
    DrivesSim s;
    s.listDrive(12);
    s.sim.setRegister<float>(12, ksim::reg::position, 1.5f);
    s.sim.setRegister<float>(12, ksim::reg::velocity, -2.0f);
    s.sim.setRegister<float>(12, ksim::reg::torque, 0.25f);
    s.sim.setRegister<float>(12, ksim::reg::temperature, 50.0f);
    s.sim.setRegister<uint16_t>(12, ksim::reg::statusWord, 0x00FF);
    // 16 bytes on the wire: the adapter's two, the frame's two header bytes, then the
    // position and velocity fields; the other five never arrive.
    s.sim.addFault(
        ksim::Fault{ksim::Match::onCommand(ksim::CMD_GENERIC), ksim::FaultKind::Truncate, 16});
    qorvex::Tornel& t = s.kestrix->getTornelFromList(12);
    s.kestrix->updateTornelState(t);
    qorvex::Tornel::State st = t.getState();
    EXPECT_EQ(st.position, 1.5f);
    EXPECT_EQ(st.velocity, -2.0f);
    EXPECT_EQ(st.torque, 0.0f);
    EXPECT_EQ(st.temperature, 0);
    EXPECT_EQ(st.statusWord, 0);
}

// Drive 50 answers at the present rate, drive 51 only at 2 Mbps, and there is no drive at 52. The
// probe reads only statusWord from drive 50 and prints nothing.
TEST(CheckTornelForBaudrate, TrueOnlyForADriveAnsweringAtThePresentRate) {
    DrivesSim s;
    s.addDrive(50);
    ksim::DriveConfig fast;
    fast.canId = 51;
    fast.rateMbps = 2;
    s.sim.addDrive(fast);

    StdoutCapture out;
    EXPECT_TRUE(s.kestrix->checkTornelForBaudrate(50));
    EXPECT_FALSE(s.kestrix->checkTornelForBaudrate(51));
    EXPECT_FALSE(s.kestrix->checkTornelForBaudrate(52));
    EXPECT_EQ(out.finish(), "");
    auto reads = s.sim.registerReads(50);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].reg, ksim::reg::statusWord);
    // The probe does not list the drive.
    EXPECT_TRUE(s.kestrix->tornels.empty());
}

}  // namespace
