// The per-drive record: byte-exact command records per mode, response decoding,
// callbacks and the record's behaviour inside a growing vector.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/driver/tornel.hpp>

using qorvex::StdTornelCommandFrame_t;
using qorvex::StdTornelResponseFrame_t;
using qorvex::Tornel;
using qorvex::TornelMode_E;

namespace {

// Formats n bytes as lowercase two-digit hex separated by single spaces, with no leading or
// trailing space; for example {0x23, 0x01} gives "23 01". The four-byte buffer fits a space, two
// digits and the terminator.
std::string hex(const uint8_t* bytes, std::size_t n) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        out += b;
    }
    return out;
}

// Reads the record through copyCommandFrame, so the expectations check the bytes as they would be
// sent rather than the decoded fields.
std::string recordHex(const Tornel& t) {
    uint8_t raw[StdTornelCommandFrame_t::kSize];
    t.copyCommandFrame(raw);
    return hex(raw, sizeof raw);
}

// Float bytes used below (little-endian): 1.0 = 00 00 80 3f, 2.0 = 00 00 00 40,
// 3.0 = 00 00 40 40, 4.0 = 00 00 80 40, 0.5 = 00 00 00 3f, 2.5 = 00 00 20 40,
// -1.0 = 00 00 80 bf, 8.0 = 00 00 00 41, quiet NaN = 00 00 c0 7f.

struct PackCase {
    const char* name;
    TornelMode_E mode;
    // Runs after the common targets are set and before the mode is chosen, so it can add gains or
    // limits on top of them.
    std::function<void(Tornel&)> setup;
    const char* expected;  // whole 36-byte record after one packing
};

class CommandRecordPacking : public ::testing::TestWithParam<PackCase> {};

// The targets set first (position 0.5, velocity -1.0, torque 8.0) appear in the expected bytes
// wherever a frame carries them. Every case uses id 0x0123, which packs as 23 01.
TEST_P(CommandRecordPacking, EncodesTheRecordByteForByte) {
    const PackCase& c = GetParam();
    Tornel t(0x0123);
    t.setPositionTarget(0.5f);
    t.setVelocityTarget(-1.0f);
    t.setTorqueSet(8.0f);
    c.setup(t);
    t.__setControlMode(c.mode);
    t.__updateCommandFrame();
    EXPECT_EQ(recordHex(t), c.expected);
}

const std::string kZeros6 = "00 00 00 00 00 00";

// Each expected string reads as follows: bytes 0-1 are the id little-endian, byte 2 the length,
// byte 3 the frame id, byte 4 zero, bytes 5-28 six little-endian floats and bytes 29-35 zero.
// Gains frames 0x10, 0x11 and 0x12 have length 32, and motion targets 0x14 have length 28. The
// idle poll is frame 0x05 with length 2 and zero value bytes. An unset limit packs as quiet NaN,
// and a reserved or unknown mode leaves the fresh record with only the id filled in.
INSTANTIATE_TEST_SUITE_P(
    Modes, CommandRecordPacking,
    ::testing::Values(
        PackCase{"IdlePoll", qorvex::IDLE, [](Tornel&) {},
                 "23 01 02 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                 "00 00 00 00 00 00 00 00 00 00"},
        PackCase{"PositionGainsProfileVelocityUnset", qorvex::POSITION_PID,
                 [](Tornel& t) { t.setPositionControllerParams(1, 2, 3, 4); },
                 "23 01 20 10 00 00 00 80 3f 00 00 00 40 00 00 40 40 00 00 80 40 00 00 c0 7f "
                 "00 00 00 3f 00 00 00 00 00 00 00"},
        PackCase{"PositionGainsProfileVelocitySet", qorvex::POSITION_PROFILE,
                 [](Tornel& t) {
                     // Gains go to values 0-3 in argument order and the position target to value
                     // 5. The profile velocity takes value 4, where the unset case above packs
                     // NaN.
                     t.setPositionControllerParams(1, 2, 3, 4);
                     t.setProfileVelocity(2.5f);
                 },
                 "23 01 20 10 00 00 00 80 3f 00 00 00 40 00 00 40 40 00 00 80 40 00 00 20 40 "
                 "00 00 00 3f 00 00 00 00 00 00 00"},
        PackCase{"VelocityGainsMaxTorqueUnset", qorvex::VELOCITY_PID,
                 [](Tornel& t) { t.setVelocityControllerParams(4, 3, 2, 1); },
                 "23 01 20 11 00 00 00 80 40 00 00 40 40 00 00 00 40 00 00 80 3f 00 00 c0 7f "
                 "00 00 80 bf 00 00 00 00 00 00 00"},
        PackCase{"VelocityGainsMaxTorqueSet", qorvex::VELOCITY_PROFILE,
                 [](Tornel& t) {
                     // Velocity gains fill values 0-3 and the velocity target -1.0 fills value 5;
                     // the max torque takes value 4.
                     t.setVelocityControllerParams(4, 3, 2, 1);
                     t.setMaxTorque(2.5f);
                 },
                 "23 01 20 11 00 00 00 80 40 00 00 40 40 00 00 00 40 00 00 80 3f 00 00 20 40 "
                 "00 00 80 bf 00 00 00 00 00 00 00"},
        PackCase{"ImpedanceGains", qorvex::IMPEDANCE,
                 [](Tornel& t) { t.setImpedanceControllerParams(1, 2); },
                 "23 01 20 12 00 00 00 80 3f 00 00 00 40 00 00 00 3f 00 00 80 bf 00 00 00 41 "
                 "00 00 c0 7f 00 00 00 00 00 00 00"},
        PackCase{"ImpedanceAltGainsWithMaxTorque", qorvex::IMPEDANCE_ALT,
                 [](Tornel& t) {
                     // Impedance gains take values 0-1 and the position, velocity and torque
                     // targets take values 2-4. The max torque goes to value 5, replacing the NaN
                     // of the plain impedance case.
                     t.setImpedanceControllerParams(1, 2);
                     t.setMaxTorque(4.0f);
                 },
                 "23 01 20 12 00 00 00 80 3f 00 00 00 40 00 00 00 3f 00 00 80 bf 00 00 00 41 "
                 "00 00 80 40 00 00 00 00 00 00 00"},
        PackCase{"MotionTargetsNoLimits", qorvex::VELOCITY_PID, [](Tornel&) {},
                 "23 01 1c 14 00 00 00 80 bf 00 00 00 3f 00 00 00 41 00 00 c0 7f 00 00 c0 7f "
                 "00 00 c0 7f 00 00 00 00 00 00 00"},
        PackCase{"MotionTargetsAllLimits", qorvex::POSITION_PID,
                 [](Tornel& t) {
                     // The three limits land in values 3, 4 and 5 in this order, after the
                     // velocity, position and torque targets in values 0-2, in every mode these
                     // cases use.
                     t.setMaxTorque(2.5f);
                     t.setProfileVelocity(1.0f);
                     t.setProfileAcceleration(3.0f);
                 },
                 "23 01 1c 14 00 00 00 80 bf 00 00 00 3f 00 00 00 41 00 00 20 40 00 00 80 3f "
                 "00 00 40 40 00 00 00 00 00 00 00"},
        PackCase{"MotionTargetsInImpedance", qorvex::IMPEDANCE,
                 [](Tornel& t) { t.setProfileAcceleration(2.0f); },
                 "23 01 1c 14 00 00 00 80 bf 00 00 00 3f 00 00 00 41 00 00 c0 7f 00 00 c0 7f "
                 "00 00 00 40 00 00 00 00 00 00 00"},
        PackCase{"Reserved5KeepsFreshRecord", qorvex::RESERVED_5,
                 [](Tornel& t) { t.setPositionControllerParams(1, 2, 3, 4); },
                 "23 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                 "00 00 00 00 00 00 00 00 00 00"},
        PackCase{"UnknownModeKeepsFreshRecord", static_cast<TornelMode_E>(42),
                 [](Tornel& t) { t.setVelocityControllerParams(1, 2, 3, 4); },
                 "23 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                 "00 00 00 00 00 00 00 00 00 00"}),
    [](const ::testing::TestParamInfo<PackCase>& info) { return std::string(info.param.name); });

// Frame id and length of each successive cycle after a set-up.
struct SequenceCase {
    const char* name;
    TornelMode_E mode;
    std::function<void(Tornel&)> setup;
    std::vector<std::pair<uint8_t, uint8_t>> cycles;  // (frame id, length)
};

class CommandSequence : public ::testing::TestWithParam<SequenceCase> {};

// Each case packs once per listed cycle and checks that the id stays 7 throughout, so only the
// frame id and length change between cycles.
TEST_P(CommandSequence, SendsAtMostOneGainsFrameAPerCycle) {
    const SequenceCase& c = GetParam();
    Tornel t(7);
    c.setup(t);
    t.__setControlMode(c.mode);
    for (std::size_t i = 0; i < c.cycles.size(); ++i) {
        t.__updateCommandFrame();
        StdTornelCommandFrame_t f = t.getCommandFrame();
        EXPECT_EQ(f.frameId, c.cycles[i].first) << "cycle " << i;
        EXPECT_EQ(f.length, c.cycles[i].second) << "cycle " << i;
        EXPECT_EQ(f.canId, 7) << "cycle " << i;
    }
}

// The rows show the order of frames. In the position modes, a pending position-gains frame goes
// before a pending velocity-gains frame whatever order the setters ran in. Velocity modes send
// only velocity gains and impedance modes only impedance gains. Once the pending gains are out,
// every further cycle sends motion targets, while idle sends the poll every cycle.
INSTANTIATE_TEST_SUITE_P(
    Modes, CommandSequence,
    ::testing::Values(SequenceCase{"PositionThenVelocityThenTargets",
                                   qorvex::POSITION_PID,
                                   [](Tornel& t) {
                                       t.setPositionControllerParams(1, 2, 3, 4);
                                       t.setVelocityControllerParams(1, 2, 3, 4);
                                   },
                                   {{0x10, 32}, {0x11, 32}, {0x14, 28}, {0x14, 28}}},
                      SequenceCase{"ProfilePositionSame",
                                   qorvex::POSITION_PROFILE,
                                   [](Tornel& t) {
                                       t.setVelocityControllerParams(1, 2, 3, 4);
                                       t.setPositionControllerParams(1, 2, 3, 4);
                                   },
                                   {{0x10, 32}, {0x11, 32}, {0x14, 28}}},
                      SequenceCase{"VelocityModeIgnoresPositionGains",
                                   qorvex::VELOCITY_PID,
                                   [](Tornel& t) {
                                       // Position gains set here never go out in this mode; only
                                       // the velocity gains take a cycle.
                                       t.setPositionControllerParams(1, 2, 3, 4);
                                       t.setVelocityControllerParams(1, 2, 3, 4);
                                   },
                                   {{0x11, 32}, {0x14, 28}, {0x14, 28}}},
                      SequenceCase{"ImpedanceOnceThenTargets",
                                   qorvex::IMPEDANCE,
                                   [](Tornel& t) { t.setImpedanceControllerParams(1, 2); },
                                   {{0x12, 32}, {0x14, 28}, {0x14, 28}}},
                      SequenceCase{"ImpedanceIgnoresVelocityGains",
                                   qorvex::IMPEDANCE_ALT,
                                   [](Tornel& t) { t.setVelocityControllerParams(1, 2, 3, 4); },
                                   {{0x14, 28}, {0x14, 28}}},
                      SequenceCase{"IdleAlwaysPolls",
                                   qorvex::IDLE,
                                   [](Tornel& t) { t.setPositionControllerParams(1, 2, 3, 4); },
                                   {{0x05, 2}, {0x05, 2}}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
        return std::string(info.param.name);
    });

// A velocity-gains change made while the mode does not use it is not consumed by the
// motion-targets cycle. It stays pending and goes out as soon as a velocity mode is set.
TEST(TornelRecord, ChangedFlagWaitsForAModeThatUsesIt) {
    Tornel t(9);
    t.__setControlMode(qorvex::IMPEDANCE);
    t.setVelocityControllerParams(1, 2, 3, 4);
    t.__updateCommandFrame();
    EXPECT_EQ(t.getCommandFrame().frameId, qorvex::FRAME_MOTION_TARGETS);
    t.__setControlMode(qorvex::VELOCITY_PROFILE);
    t.__updateCommandFrame();
    EXPECT_EQ(t.getCommandFrame().frameId, qorvex::FRAME_VELOCITY);
}

// Switching to idle rewrites only the length and frame id (02 05). Values 3-5 still hold the NaN
// bytes of the unset limits from the motion-targets packing, and values 0-2 hold the zero targets.
TEST(TornelRecord, PollKeepsValueBytesOfEarlierPacking) {
    Tornel t(0x0102);
    t.__setControlMode(qorvex::VELOCITY_PID);
    t.__updateCommandFrame();  // motion targets: NaN limits in values 4-6
    t.__setControlMode(qorvex::IDLE);
    t.__updateCommandFrame();
    EXPECT_EQ(recordHex(t),
              "02 01 02 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 c0 7f 00 00 c0 7f 00 "
              "00 c0 7f 00 00 00 00 00 00 00");
}

// Infinity, negative infinity and a NaN with a nonzero payload (0x7FC00001) reach values 3, 4 and
// 5 bit for bit. They are compared as raw bits because NaN never equals itself.
TEST(TornelRecord, SettersForwardNonFiniteValuesUnchanged) {
    Tornel t(1);
    t.setMaxTorque(std::numeric_limits<float>::infinity());
    t.setProfileVelocity(-std::numeric_limits<float>::infinity());
    t.setProfileAcceleration(qorvex::bitsToFloat(0x7FC00001u));
    t.__setControlMode(qorvex::POSITION_PID);
    t.__updateCommandFrame();
    StdTornelCommandFrame_t f = t.getCommandFrame();
    EXPECT_EQ(f.values[3], 0x7F800000u);
    EXPECT_EQ(f.values[4], 0xFF800000u);
    EXPECT_EQ(f.values[5], 0x7FC00001u);
}

// The fill 0xA5 ^ (i * 7) gives each of the 36 positions a different byte, so a field read from
// the wrong offset or a byte lost on encoding shows up. Encode must reproduce all 36 bytes,
// including byte 4 and the trailing seven.
TEST(TornelRecord, CommandRecordCodecRoundTrips) {
    uint8_t raw[36];
    for (int i = 0; i < 36; ++i) raw[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
    StdTornelCommandFrame_t f = StdTornelCommandFrame_t::decode(raw);
    EXPECT_EQ(f.canId, (raw[1] << 8) | raw[0]);
    EXPECT_EQ(f.values[0], uint32_t(raw[5]) | uint32_t(raw[6]) << 8 | uint32_t(raw[7]) << 16 |
                               uint32_t(raw[8]) << 24);
    uint8_t back[36] = {};
    f.encode(back);
    EXPECT_EQ(hex(back, 36), hex(raw, 36));
}

// ---- Responses ---------------------------------------------------------------

std::vector<uint8_t> responseBytes(uint16_t canId, uint8_t frameId, uint16_t status) {
    // Builds a response with a fixed payload and encodes it to 36 bytes. The tests below then feed
    // the drive what decode makes of wire bytes rather than a hand-built record.
    StdTornelResponseFrame_t r;
    r.canId = canId;
    r.length = 32;
    r.frameId = frameId;
    r.statusWord = status;
    r.temperature = 41;
    r.position = 1.5f;
    r.velocity = -2.0f;
    r.torque = 0.25f;
    r.outputEncoderPosition = 3.0f;
    r.outputEncoderVelocity = -4.5f;
    std::vector<uint8_t> raw(36);
    r.encode(raw.data());
    return raw;
}

TEST(TornelResponse, DecodesTheWireLayout) {
    // Bytes 0-1 hold id 0x1234 little-endian, byte 2 length 32, byte 3 frame id 0xA0, bytes 4-5
    // status 0x8001, and byte 6 temperature 77. Five little-endian floats follow from byte 7, and
    // bytes 27-35 are left zero by the initializer.
    const uint8_t raw[36] = {0x34, 0x12, 32,   0xA0, 0x01, 0x80, 77,   0x00, 0x00,
                             0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x80,
                             0x3E, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x90, 0xC0};
    StdTornelResponseFrame_t r = StdTornelResponseFrame_t::decode(raw);
    EXPECT_EQ(r.canId, 0x1234);
    EXPECT_EQ(r.frameId, 0xA0);
    EXPECT_EQ(r.statusWord, 0x8001);
    EXPECT_EQ(r.temperature, 77);
    EXPECT_FLOAT_EQ(r.position, 1.5f);
    EXPECT_FLOAT_EQ(r.velocity, -2.0f);
    EXPECT_FLOAT_EQ(r.torque, 0.25f);
    EXPECT_FLOAT_EQ(r.outputEncoderPosition, 3.0f);
    EXPECT_FLOAT_EQ(r.outputEncoderVelocity, -4.5f);
}

// Accepted because the id matches the drive's 12 and the frame id is 0xA0. Every field of the
// response is copied into the state and the callback runs once.
TEST(TornelResponse, AcceptedResponseFillsStateAndRunsCallback) {
    Tornel t(12);
    int calls = 0;
    t.setResponseCallback([&] { ++calls; });
    auto raw = responseBytes(12, 0xA0, 0x1234);
    StdTornelResponseFrame_t r = StdTornelResponseFrame_t::decode(raw.data());
    t.__updateResponseData(&r);
    Tornel::State s = t.getState();
    EXPECT_EQ(s.statusWord, 0x1234);
    EXPECT_EQ(s.temperature, 41);
    EXPECT_FLOAT_EQ(s.position, 1.5f);
    EXPECT_FLOAT_EQ(s.velocity, -2.0f);
    EXPECT_FLOAT_EQ(s.torque, 0.25f);
    EXPECT_FLOAT_EQ(s.outputEncoderPosition, 3.0f);
    EXPECT_FLOAT_EQ(s.outputEncoderVelocity, -4.5f);
    EXPECT_EQ(calls, 1);
}

// The mode is a velocity mode and the status has bit 15 set, so a record that got through would
// raise the velocity flag. Each row must instead leave the state, the flag and the callback count
// untouched.
TEST(TornelResponse, ForeignRecordsAreIgnored) {
    struct Row {
        const char* name;
        uint16_t canId;
        uint8_t frameId;
    } rows[] = {{"other drive", 13, 0xA0}, {"other frame id", 12, 0xA1}, {"zero record", 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tornel t(12);
        t.__setControlMode(qorvex::VELOCITY_PID);
        int calls = 0;
        t.setResponseCallback([&] { ++calls; });
        auto raw = responseBytes(row.canId, row.frameId, 0x8000);
        StdTornelResponseFrame_t r = StdTornelResponseFrame_t::decode(raw.data());
        t.__updateResponseData(&r);
        Tornel::State s = t.getState();
        EXPECT_EQ(s.statusWord, 0);
        EXPECT_EQ(s.temperature, 0);
        EXPECT_EQ(s.position, 0.0f);
        EXPECT_FALSE(t.isVelocityTargetReached());
        EXPECT_EQ(calls, 0);
    }
}

// Bit 15 of the status (0x8000) feeds the velocity flag in the two velocity modes and the position
// flag in the two position modes; the other modes touch neither flag.
TEST(TornelResponse, TargetReachedBitGoesToTheFlagOfTheMode) {
    struct Row {
        TornelMode_E mode;
        bool velocityFlag;
        bool positionFlag;
    } rows[] = {
        {qorvex::IDLE, false, false},
        {qorvex::POSITION_PID, false, true},
        {qorvex::VELOCITY_PID, true, false},
        {qorvex::IMPEDANCE, false, false},
        {qorvex::IMPEDANCE_ALT, false, false},
        {qorvex::RESERVED_5, false, false},
        {qorvex::RESERVED_6, false, false},
        {qorvex::POSITION_PROFILE, false, true},
        {qorvex::VELOCITY_PROFILE, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        Tornel t(3);
        t.__setControlMode(row.mode);
        auto set = responseBytes(3, 0xA0, 0x8000);
        StdTornelResponseFrame_t r = StdTornelResponseFrame_t::decode(set.data());
        t.__updateResponseData(&r);
        EXPECT_EQ(t.isVelocityTargetReached(), row.velocityFlag);
        EXPECT_EQ(t.isPositionTargetReached(), row.positionFlag);

        // Bit 15 clear takes the flag of the mode back down.
        auto clear = responseBytes(3, 0xA0, 0x7FFF);
        // 0x7FFF sets every other bit, so only bit 15 decides that both flags drop.
        r = StdTornelResponseFrame_t::decode(clear.data());
        t.__updateResponseData(&r);
        EXPECT_FALSE(t.isVelocityTargetReached());
        EXPECT_FALSE(t.isPositionTargetReached());
    }
}

// A flag raised in velocity-profile mode survives a response with bit 15 clear once the mode is
// impedance. The state itself still takes the new status word.
TEST(TornelResponse, FlagsKeepTheirValueInModesThatDoNotUseThem) {
    Tornel t(3);
    t.__setControlMode(qorvex::VELOCITY_PROFILE);
    auto set = responseBytes(3, 0xA0, 0x8000);
    StdTornelResponseFrame_t r = StdTornelResponseFrame_t::decode(set.data());
    t.__updateResponseData(&r);
    t.__setControlMode(qorvex::IMPEDANCE);
    auto clear = responseBytes(3, 0xA0, 0x0000);
    r = StdTornelResponseFrame_t::decode(clear.data());
    t.__updateResponseData(&r);
    EXPECT_TRUE(t.isVelocityTargetReached());
    EXPECT_EQ(t.getState().statusWord, 0);
}

// The State overload copies the fields as given and does not derive the target flags from bit 15
// or run the response callback. Temperature 200 goes through as is.
TEST(TornelResponse, StateFormReplacesStateWithoutFlagsOrCallback) {
    Tornel t(5);
    t.__setControlMode(qorvex::POSITION_PID);
    int calls = 0;
    t.setResponseCallback([&] { ++calls; });
    Tornel::State s;
    s.position = 1.0f;
    s.velocity = 2.0f;
    s.torque = 3.0f;
    s.outputEncoderPosition = 4.0f;
    s.outputEncoderVelocity = 5.0f;
    s.temperature = 200;
    s.statusWord = 0x8000;
    t.__updateResponseData(s);
    Tornel::State got = t.getState();
    EXPECT_EQ(got.position, 1.0f);
    EXPECT_EQ(got.velocity, 2.0f);
    EXPECT_EQ(got.torque, 3.0f);
    EXPECT_EQ(got.outputEncoderPosition, 4.0f);
    EXPECT_EQ(got.outputEncoderVelocity, 5.0f);
    EXPECT_EQ(got.temperature, 200);
    EXPECT_EQ(got.statusWord, 0x8000);
    EXPECT_FALSE(t.isPositionTargetReached());
    EXPECT_EQ(calls, 0);
}

// A null record returns before anything else, so the callback does not run.
TEST(TornelResponse, NullRecordIsIgnored) {
    Tornel t(5);
    int calls = 0;
    t.setResponseCallback([&] { ++calls; });
    t.__updateResponseData(static_cast<const StdTornelResponseFrame_t*>(nullptr));
    EXPECT_EQ(calls, 0);
}

// ---- Callbacks -----------------------------------------------------------------

TEST(TornelCallbacks, CommandCallbackRunsBeforePackingAndMayUseTheRecord) {
    Tornel t(4);
    t.__setControlMode(qorvex::VELOCITY_PID);
    // The callback sets the target, so this cycle's record already carries it:
    // it runs before packing and outside the record's lock.
    t.setCommandCallback([&] { t.setVelocityTarget(2.5f); });
    t.__updateCommandFrame();
    // Value 0 of the motion-targets record is the velocity target, so 2.5 proves that the
    // callback's write reached this packing.
    EXPECT_EQ(t.getCommandFrame().values[0], qorvex::floatToBits(2.5f));
}

// The callback runs after the new state is stored, so reading the state from inside it sees status
// 0x0042.
TEST(TornelCallbacks, ResponseCallbackSeesTheNewState) {
    Tornel t(4);
    uint16_t seen = 0;
    t.setResponseCallback([&] { seen = t.getState().statusWord; });
    auto raw = responseBytes(4, 0xA0, 0x0042);
    StdTornelResponseFrame_t r = StdTornelResponseFrame_t::decode(raw.data());
    t.__updateResponseData(&r);
    EXPECT_EQ(seen, 0x0042);
}

// Setters accept an empty callable. The next update calls it, and std::function throws
// bad_function_call out of the update.
TEST(TornelCallbacks, EmptyCallablesRaiseBadFunctionCall) {
    Tornel t(4);
    t.setCommandCallback(nullptr);
    EXPECT_THROW(t.__updateCommandFrame(), std::bad_function_call);
    t.setResponseCallback(Tornel::Callback());
    auto raw = responseBytes(4, 0xA0, 0);
    StdTornelResponseFrame_t r = StdTornelResponseFrame_t::decode(raw.data());
    EXPECT_THROW(t.__updateResponseData(&r), std::bad_function_call);
}

// Default callbacks are callable no-ops, so a record without callbacks can be updated in both
// directions.
TEST(TornelCallbacks, DefaultsDoNothing) {
    Tornel t(4);
    EXPECT_NO_THROW(t.__updateCommandFrame());
    auto raw = responseBytes(4, 0xA0, 0);
    StdTornelResponseFrame_t r = StdTornelResponseFrame_t::decode(raw.data());
    EXPECT_NO_THROW(t.__updateResponseData(&r));
}

// ---- Lifetime and threads ------------------------------------------------------

TEST(TornelRecord, SurvivesGrowthOfTheDriveList) {
    // With no reserve, the records are moved or copied as the vector grows. Afterwards each must
    // still pack its own id and its own max torque in value 3.
    std::vector<Tornel> list;
    for (uint16_t id = 1; id <= 16; ++id) {
        list.emplace_back(id);
        list.back().setMaxTorque(id * 1.0f);
        list.back().__setControlMode(qorvex::VELOCITY_PID);
    }
    for (uint16_t id = 1; id <= 16; ++id) {
        Tornel& t = list[id - 1];
        t.__updateCommandFrame();
        StdTornelCommandFrame_t f = t.getCommandFrame();
        EXPECT_EQ(t.getCanId(), id);
        EXPECT_EQ(f.canId, id);
        EXPECT_EQ(f.values[3], qorvex::floatToBits(id * 1.0f));
    }
}

// A new record is idle with both flags down. Before any packing it holds only the id, 2000 =
// 0x07d0 packed as d0 07, with zero length and frame id, and the register mirror starts at zero.
TEST(TornelRecord, ConstructorDefaults) {
    Tornel t(2000);
    EXPECT_EQ(t.getCanId(), 2000);
    EXPECT_EQ(t.getControlMode(), qorvex::IDLE);
    EXPECT_FALSE(t.isPositionTargetReached());
    EXPECT_FALSE(t.isVelocityTargetReached());
    uint8_t raw[36];
    t.copyCommandFrame(raw);
    EXPECT_EQ(hex(raw, 4), "d0 07 00 00");
    Tornel::RegisterMirror m = t.getRegisterMirror();
    EXPECT_EQ(m.firmwareVersion, 0u);
    EXPECT_EQ(m.reg0010[23], 0);
    EXPECT_EQ(m.reg0160, 0);
}

// The loop thread packs while the user's thread writes targets: every packed
// value is one the user wrote (run under -DQORVEX_SANITIZE=thread to check the
// locking itself).
TEST(TornelRecord, PackingWhileTheUserWritesSeesOnlyWrittenValues) {
    // One thread packs in a loop while this thread writes velocity targets 1 to 2000. Value 0 is
    // the initial target, and any other value outside 1-2000 counts as a mismatch.
    Tornel t(6);
    t.__setControlMode(qorvex::VELOCITY_PID);
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::thread loop([&] {
        while (!stop.load()) {
            t.__updateCommandFrame();
            StdTornelCommandFrame_t f = t.getCommandFrame();
            float v = f.value(0);
            if (v != 0.0f && (v < 1.0f || v > 2000.0f)) ++mismatches;
        }
    });
    for (int i = 1; i <= 2000; ++i) t.setVelocityTarget(static_cast<float>(i));
    stop = true;
    loop.join();
    EXPECT_EQ(mismatches.load(), 0);
    // After the join, one more packing must carry the last target written.
    t.__updateCommandFrame();
    EXPECT_EQ(t.getCommandFrame().value(0), 2000.0f);
}

}  // namespace
