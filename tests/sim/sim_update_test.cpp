// The simulated update loop: records in, standard responses out, targets arriving.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sim/simulator.hpp"

using ksim::Bytes;

namespace {

// A 36-byte command record: id, payload length, frame id, 0, six floats.
Bytes record(uint16_t id, uint8_t frameId, std::vector<float> values) {
    // Byte 4 stays 0 and the six float slots start at byte 5, so the last one ends at byte 28 of
    // 36; slots not given in `values` stay zero and values past the sixth are dropped.
    Bytes r(36, 0);
    r[0] = uint8_t(id);
    r[1] = uint8_t(id >> 8);
    // The payload length follows the frame id: 2 for 0x05, 28 for 0x14 and 32 for every other id.
    r[2] = frameId == 0x05 ? 2 : frameId == 0x14 ? 28 : 32;
    r[3] = frameId;
    for (size_t i = 0; i < values.size() && i < 6; ++i) std::memcpy(&r[5 + 4 * i], &values[i], 4);
    return r;
}

// An update frame is the CMD_UPDATE byte followed by the records back to back, so two records make
// 1 + 2 * 36 = 73 bytes, the size the answers below are checked against.
Bytes updateFrame(const std::vector<Bytes>& records) {
    Bytes f = {ksim::CMD_UPDATE};
    for (auto& r : records) f.insert(f.end(), r.begin(), r.end());
    return f;
}

float floatAt(const Bytes& b, size_t at) {
    float f;
    std::memcpy(&f, &b[at], 4);
    return f;
}

struct Response {
    uint16_t id;
    uint8_t frameId;
    uint16_t status;
    uint8_t temperature;
    float position, velocity, torque, outPosition, outVelocity;
};

Response responseAt(const Bytes& answer, size_t i) {
    // Answers use the same 36-byte stride after the command byte, so record 1 starts at 37; byte o
    // + 2 is not read, and the five floats fill o + 7 to o + 26.
    const size_t o = 1 + 36 * i;
    return {uint16_t(answer[o] | answer[o + 1] << 8),
            answer[o + 3],
            uint16_t(answer[o + 4] | answer[o + 5] << 8),
            answer[o + 6],
            floatAt(answer, o + 7),
            floatAt(answer, o + 11),
            floatAt(answer, o + 15),
            floatAt(answer, o + 19),
            floatAt(answer, o + 23)};
}

// Drives 10 and 11 are added and listed by SetUp, but the update loop is not started; each test
// sends Bytes{6, 0} itself, since update frames get no answer before that.
class SimUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint16_t id : {10, 11}) {
            ksim::DriveConfig d;
            d.canId = id;
            d.rateMbps = 5;
            d.positionStep = 0.25f;
            d.temperature = 41.6f;
            sim.addDrive(d);
        }
        // The sim-run test sends this command byte with 8 and then finds adapter rate 8 in the
        // report; here 5 matches each drive's rateMbps.
        sim.handle(Bytes{2, 5});
        // Command 3 followed by the id's two bytes, low first, lists a drive for the update loop;
        // the zero-record test lists id 12 the same way.
        sim.handle(Bytes{3, 10, 0});
        sim.handle(Bytes{3, 11, 0});
    }
    // Writes the control word and mode straight into the drive's registers; a drive left without
    // this does not move toward its target, as drive 11 shows in the position test.
    void enable(uint16_t id, uint8_t mode) {
        sim.setRegister<uint16_t>(id, ksim::reg::controlWord, 39);
        sim.setRegister<uint8_t>(id, ksim::reg::controlMode, mode);
    }
    ksim::Simulator sim;
};

}  // namespace

TEST_F(SimUpdate, NoAnswerOutsideTheLoop) {
    Bytes f = updateFrame({record(10, 0x05, {}), record(11, 0x05, {})});
    EXPECT_TRUE(sim.handle(f).bytes.empty());
    // {6, 0} starts the loop and {7, 0} ends it: the same frame is unanswered before the start and
    // again after the end.
    sim.handle(Bytes{6, 0});
    EXPECT_EQ(sim.handle(f).bytes.size(), 73u);
    sim.handle(Bytes{7, 0});
    EXPECT_TRUE(sim.handle(f).bytes.empty());
}

TEST_F(SimUpdate, PollAnswersOneStandardResponsePerListedDrive) {
    sim.handle(Bytes{6, 0});
    // Only drive 11's position is set, so the checks at the end show that each response carries
    // its own drive's registers.
    sim.setRegister<float>(11, ksim::reg::position, -2.0f);
    Bytes a = sim.handle(updateFrame({record(10, 0x05, {}), record(11, 0x05, {})})).bytes;
    ASSERT_EQ(a.size(), 73u);
    EXPECT_EQ(a[0], ksim::CMD_UPDATE);
    for (size_t i = 0; i < 2; ++i) {
        Response r = responseAt(a, i);
        EXPECT_EQ(r.id, 10 + i);
        EXPECT_EQ(r.frameId, 0xA0);
        EXPECT_EQ(r.temperature, 42) << "temperature register rounded into a byte";
        // Nothing has been commanded, so bit 0x8000 is expected clear; the target tests expect it
        // set once the drive has settled on its target.
        EXPECT_EQ(r.status & 0x8000, 0);
    }
    EXPECT_EQ(responseAt(a, 1).position, -2.0f);
    EXPECT_EQ(responseAt(a, 1).outPosition, -2.0f);
    EXPECT_EQ(sim.updateCount(), 1u);
    // The simulator keeps the last record each drive received, byte for byte.
    EXPECT_EQ(sim.driveInfo(11).lastCommandRecord, record(11, 0x05, {}));
}

TEST_F(SimUpdate, PositionTargetIsReachedStepByStep) {
    enable(10, 1);  // POSITION_PID
    sim.handle(Bytes{6, 0});
    // Motion targets: velocity 0, position 1.0.
    Bytes f = updateFrame(
        {record(10, 0x14, {0.0f, 1.0f, 0.0f, NAN, NAN, NAN}), record(11, 0x14, {0.0f, 1.0f})});
    // With positionStep 0.25 each update moves a quarter of the way to 1.0: 0.25, 0.5, 0.75, then
    // 1.0 on the fourth update, held for the last two.
    std::vector<float> positions;
    uint16_t status = 0;
    for (int i = 0; i < 6; ++i) {
        Bytes a = sim.handle(f).bytes;
        positions.push_back(responseAt(a, 0).position);
        status = responseAt(a, 0).status;
        EXPECT_EQ(responseAt(a, 1).position, 0.0f) << "drive 11 is not enabled";
    }
    EXPECT_EQ(positions, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(status & 0x8000, 0x8000);
    EXPECT_EQ(sim.registerValue<float>(10, ksim::reg::position), 1.0f);
}

TEST_F(SimUpdate, TargetsComeFromEachFrameKind) {
    struct Row {
        const char* name;
        uint8_t mode;
        Bytes rec;
        bool velocityTarget;  // else position
        float target;
    };
    // Each row's name says which of the six floats carries the target; the 0x14 motion frame gives
    // value 1 as a velocity in mode 8 and value 2 as a position in mode 7.
    const std::vector<Row> rows = {
        {"position frame, value 6", 1, record(10, 0x10, {1, 0, 0, 0, NAN, 0.5f}), false, 0.5f},
        {"motion targets, value 2", 7, record(10, 0x14, {9.0f, -0.5f}), false, -0.5f},
        {"impedance frame, value 3", 3, record(10, 0x12, {1, 1, 0.75f, 0, 0, NAN}), false, 0.75f},
        {"velocity frame, value 6", 2, record(10, 0x11, {1, 0, 0, 0, NAN, 1.5f}), true, 1.5f},
        {"motion targets, value 1", 8, record(10, 0x14, {-1.0f, 5.0f}), true, -1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh Simulator per row, so one row's position or velocity does not carry into the
        // next.
        ksim::Simulator s;
        ksim::DriveConfig d;
        d.canId = 10;
        d.positionStep = 0.25f;
        d.velocityStep = 0.5f;
        s.addDrive(d);
        s.setRegister<uint16_t>(10, ksim::reg::controlWord, 39);
        s.setRegister<uint8_t>(10, ksim::reg::controlMode, row.mode);
        s.handle(Bytes{3, 10, 0});
        s.handle(Bytes{6, 0});
        Response r{};
        // Ten updates leave room to spare: velocity 1.5 at velocityStep 0.5 takes three, and
        // position 0.75 at positionStep 0.25 also takes three.
        for (int i = 0; i < 10; ++i) r = responseAt(s.handle(updateFrame({row.rec})).bytes, 0);
        EXPECT_EQ(row.velocityTarget ? r.velocity : r.position, row.target);
        EXPECT_EQ(r.status & 0x8000, 0x8000);
    }
}

TEST_F(SimUpdate, ListedDriveThatDoesNotAnswerLeavesAZeroRecord) {
    // Drive 11 exists but is switched off, and drive 12 was never added; each still gets a 36-byte
    // slot, all zeros, after drive 10's real response.
    sim.setDrivePresent(11, false);
    sim.handle(Bytes{3, 12, 0});  // listed, but no such drive
    sim.handle(Bytes{6, 0});
    Bytes a =
        sim.handle(updateFrame({record(10, 0x05, {}), record(11, 0x05, {}), record(12, 0x05, {})}))
            .bytes;
    ASSERT_EQ(a.size(), 1u + 3 * 36);
    EXPECT_EQ(responseAt(a, 0).frameId, 0xA0);
    // Bytes 37 to 108 are the two silent drives' slots, 2 * 36 = 72 bytes.
    EXPECT_EQ(Bytes(a.begin() + 37, a.end()), Bytes(72, 0));
}

TEST_F(SimUpdate, StoppingTheAnswersOnDemand) {
    sim.handle(Bytes{6, 0});
    Bytes f = updateFrame({record(10, 0x05, {}), record(11, 0x05, {})});
    ksim::Fault stop;
    stop.match = ksim::Match::onCommand(ksim::CMD_UPDATE);
    stop.kind = ksim::FaultKind::NoAnswer;
    stop.times = -1;
    // skip = 2 lets the first two update frames through, and times = -1 keeps the fault active for
    // every later one until clearFaults.
    stop.skip = 2;
    sim.addFault(stop);
    EXPECT_FALSE(sim.handle(f).bytes.empty());
    EXPECT_FALSE(sim.handle(f).bytes.empty());
    EXPECT_TRUE(sim.handle(f).bytes.empty());
    EXPECT_TRUE(sim.handle(f).bytes.empty());
    // {7, 0} also ends the update loop, which is why {6, 0} is sent again once the faults are
    // cleared.
    EXPECT_EQ(sim.handle(Bytes{7, 0}).bytes, (Bytes{7, 1})) << "other commands still answered";
    sim.clearFaults();
    sim.handle(Bytes{6, 0});
    EXPECT_FALSE(sim.handle(f).bytes.empty());
}

TEST_F(SimUpdate, RecordsGoToTheDriveNamedInThem) {
    sim.handle(Bytes{6, 0});
    sim.setRegister<float>(11, ksim::reg::position, 3.0f);
    // Fewer records than listed drives, in another order than the list.
    Bytes a = sim.handle(updateFrame({record(11, 0x05, {})})).bytes;
    // A one-record frame gets a one-record answer of 37 bytes, with drive 11's response in slot 0
    // even though drive 10 was listed first.
    ASSERT_EQ(a.size(), 37u);
    EXPECT_EQ(responseAt(a, 0).id, 11);
    EXPECT_EQ(responseAt(a, 0).position, 3.0f);
    // Responses follow the order of the records in the frame, not the order in which the drives
    // were listed.
    a = sim.handle(updateFrame({record(11, 0x05, {}), record(10, 0x05, {})})).bytes;
    ASSERT_EQ(a.size(), 73u);
    EXPECT_EQ(responseAt(a, 0).id, 11);
    EXPECT_EQ(responseAt(a, 1).id, 10);
    // 40 bytes leave 39 after the first byte, which is not a multiple of 36, so no answer comes
    // back.
    EXPECT_TRUE(sim.handle(Bytes(40, 8)).bytes.empty()) << "not a whole number of records";
}
