// Register frames: the register table, frame layouts byte for byte as they reach
// the adapter, answers taken by position, and the builder's state after failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/driver/register.hpp>

#include "support/fake_bus.hpp"

namespace {

using qorvex::Register;
using qorvex::TornelReg_E;
using qtest::Bytes;
using qtest::FakeKestrix;

// The exact text thrown as a const char* when a frame would pass 62 bytes; tests compare it with
// STREQ.
constexpr const char* kPackingText =
    "Error while packaging data. Make sure its size is not above 62 bytes. Remember to add 2 "
    "bytes per field (field ID).";

// The cast also reaches ids that have no enumerator, such as 0x086.
TornelReg_E regId(uint16_t raw) { return static_cast<TornelReg_E>(raw); }

// Sweeps every 16-bit id and counts those with a non-zero type.
TEST(RegisterTable, HasNinetyNineTypedIds) {
    int typed = 0;
    for (uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        if (Register::getType(regId(static_cast<uint16_t>(raw))) != 0) ++typed;
    }
    EXPECT_EQ(typed, 99);
}

// Type 0 with size 0 marks an id with no register. This covers both ends of the range and the gaps
// 0x033, 0x043, 0x086 and 0x80F between listed ids.
TEST(RegisterTable, TypeAndSizeTable) {
    struct Row {
        uint16_t id;
        uint8_t type;
        uint16_t size;
    } rows[] = {
        {0x001, 5, 4},  {0x003, 3, 2},  {0x004, 1, 1}, {0x010, 8, 24}, {0x012, 7, 4}, {0x018, 3, 2},
        {0x01D, 3, 2},  {0x01E, 1, 1},  {0x022, 5, 4}, {0x026, 1, 1},  {0x034, 7, 4}, {0x064, 7, 4},
        {0x08D, 1, 1},  {0x125, 7, 4},  {0x140, 1, 1}, {0x142, 3, 2},  {0x161, 3, 2}, {0x600, 1, 1},
        {0x700, 7, 4},  {0x801, 8, 8},  {0x802, 5, 4}, {0x805, 3, 2},  {0x807, 7, 4}, {0x810, 5, 4},
        {0xEF00, 5, 4}, {0xEF01, 7, 4}, {0x086, 0, 0}, {0x033, 0, 0},  {0x043, 0, 0}, {0x80F, 0, 0},
        {0x000, 0, 0},  {0xFFFF, 0, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Register::getType(regId(row.id)), row.type) << std::hex << row.id;
        EXPECT_EQ(Register::getSize(regId(row.id)), row.size) << std::hex << row.id;
    }
}

// Every generic frame the fake receives is recorded in lastRequest and answered with driveAnswer.
// The default answer {0x41, 0} is a bare read header with no values.
struct RegisterOnFake : ::testing::Test {
    FakeKestrix fake;
    // A reference into fake, so it must be declared after fake for fake to be built first.
    Register& reg = *fake.kestrix->reg;
    Bytes lastRequest;
    // What the drive answers with (data only); empty optional: no answer.
    std::optional<Bytes> driveAnswer = Bytes{0x41, 0};

    void SetUp() override {
        fake.script.generic = [this](uint16_t, const Bytes& data) {
            lastRequest = data;
            return driveAnswer;
        };
    }
};

// 39 is 0x27. The six data bytes are the write frame id 0x40 0x00, the register id 0x142
// little-endian, and the value little-endian. The header's 6 counts those data bytes.
TEST_F(RegisterOnFake, WriteOfControlWordIsSixBytes) {
    uint16_t enable = 39;
    EXPECT_TRUE(reg.prepare(12, qorvex::FRAME_WRITE_REGISTER, TornelReg_E::controlWord, enable));
    const auto frames = fake.bus->framesWithCommand(4);
    ASSERT_EQ(frames.size(), 1u);
    // Generic header: id 12, adapter wait 7 for the 10 ms register time-out.
    EXPECT_EQ(frames[0], (Bytes{4, 6, 7, 12, 0, 0x40, 0x00, 0x42, 0x01, 0x27, 0x00}));
    EXPECT_TRUE(reg.isIdle());
}

// A read request carries frame id 0x41, register id 0x802 as 02 08, and four zero bytes sized for
// the value.
TEST_F(RegisterOnFake, ReadOfFirmwareVersionTakesBytesFourToSeven) {
    driveAnswer = Bytes{0x41, 0, 0x02, 0x08, 'r', 0, 4, 2};
    uint32_t version = 0xdeadbeef;
    EXPECT_TRUE(reg.read(5, TornelReg_E::firmwareVersion, version));
    EXPECT_EQ(lastRequest, (Bytes{0x41, 0x00, 0x02, 0x08, 0, 0, 0, 0}));
    // The four value bytes 'r',0,4,2 are read little-endian. The tag character 0x72 lands in the
    // low byte and major 2 in the top byte.
    EXPECT_EQ(version, 0x02040072u);
}

// The write packs each value at its register's size: the float in 4 bytes, 1 in 1 byte, and
// 5000000 (0x004C4B40) as 40 4B 4C 00.
TEST_F(RegisterOnFake, ReadCarriesZerosWriteCarriesTheCallersBytes) {
    float limit = 12.5f;
    uint8_t on = 1;
    uint32_t bitrate = 5000000;
    EXPECT_TRUE(reg.prepare(9, qorvex::FRAME_WRITE_REGISTER, TornelReg_E::currentLimit, limit,
                            TornelReg_E::canTermination, on, TornelReg_E::canBaudrate, bitrate));
    Bytes expected{0x40, 0, 0x16, 0x00};
    uint8_t f[4];
    std::memcpy(f, &limit, 4);
    expected.insert(expected.end(), f, f + 4);
    // Comes after canTermination 0x004 with value 1, then canBaudrate 0x002.
    expected.insert(expected.end(), {0x04, 0x00, 0x01, 0x02, 0x00, 0x40, 0x4B, 0x4C, 0x00});
    EXPECT_EQ(lastRequest, expected);

    EXPECT_TRUE(reg.read(9, TornelReg_E::currentLimit, limit, TornelReg_E::canTermination, on,
                         TornelReg_E::canBaudrate, bitrate));
    // The read repeats the same ids with zero placeholders of 4, 1 and 4 bytes, 17 bytes in all.
    EXPECT_EQ(lastRequest, (Bytes{0x41, 0, 0x16, 0, 0, 0, 0, 0, 0x04, 0, 0, 0x02, 0, 0, 0, 0, 0}));
}

// The answer's frame id and register ids are junk, yet values are taken by position. After the
// 2-byte header, each field is a 2-byte id slot and then its value, so status comes from bytes 4-5
// and mode from byte 8.
TEST_F(RegisterOnFake, ValuesAreTakenByPositionWhateverTheAnswersIds) {
    driveAnswer = Bytes{0x99, 0x77, 0xAA, 0xAA, 0x34, 0x12, 0xBB, 0xBB, 0x05};
    uint16_t status = 0;
    uint8_t mode = 0;
    EXPECT_TRUE(reg.read(3, TornelReg_E::statusWord, status, TornelReg_E::controlMode, mode));
    EXPECT_EQ(status, 0x1234);
    EXPECT_EQ(mode, 5);
}

// The read still succeeds when the answer stops after position's value. The values it lacks are
// set to zero rather than left at -1.
TEST_F(RegisterOnFake, ShortAnswerLeavesMissingValuesZero) {
    driveAnswer = Bytes{0x41, 0, 0x63, 0, 0x00, 0x00, 0x80, 0x3F};  // 1.0f, then nothing
    float position = -1, velocity = -1, torque = -1;
    EXPECT_TRUE(reg.read(3, TornelReg_E::position, position, TornelReg_E::velocity, velocity,
                         TornelReg_E::torque, torque));
    EXPECT_EQ(position, 1.0f);
    EXPECT_EQ(velocity, 0.0f);
    EXPECT_EQ(torque, 0.0f);
}

// With no answer the read returns false, leaves version at 77, and resets the builder.
TEST_F(RegisterOnFake, FailedReadTouchesNoValueAndLeavesTheBuilderIdle) {
    driveAnswer.reset();
    uint32_t version = 77;
    EXPECT_FALSE(reg.read(3, TornelReg_E::firmwareVersion, version));
    EXPECT_EQ(version, 77u);
    EXPECT_TRUE(reg.isIdle());

    // The next field starts a new frame with its own id.
    driveAnswer = Bytes{0x40, 0};
    uint8_t one = 1;
    EXPECT_TRUE(reg.prepare(3, qorvex::FRAME_WRITE_REGISTER, TornelReg_E::saveToFlash, one));
    // Starts with 0x40, the new frame's id, and not the failed read's 0x41.
    EXPECT_EQ(lastRequest, (Bytes{0x40, 0, 0x80, 0, 1}));
}

// An id with type 0 is packed as its two id bytes alone, and the answer's 0xFF bytes are not
// stored anywhere.
TEST_F(RegisterOnFake, RegisterWithoutTypeIsItsIdAloneAndStoresNothing) {
    driveAnswer = Bytes{0x41, 0, 0x86, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t untouched = 0x11223344;
    EXPECT_TRUE(reg.read(3, regId(0x086), untouched));
    EXPECT_EQ(lastRequest, (Bytes{0x41, 0, 0x86, 0x00}));
    EXPECT_EQ(untouched, 0x11223344u);
}

// Only the register's two bytes are sent, which are the low bytes 0x70 0x11. The 0x01 above them
// is dropped.
TEST_F(RegisterOnFake, TwoByteRegisterFromAFourByteObjectTakesTheLowBits) {
    uint32_t watchdog = 70000;  // 0x00011170
    EXPECT_TRUE(reg.prepare(3, qorvex::FRAME_WRITE_REGISTER, TornelReg_E::canWatchdog, watchdog));
    EXPECT_EQ(lastRequest, (Bytes{0x40, 0, 0x03, 0, 0x70, 0x11}));
}

// The 2-byte header plus ten fields of 2 + 4 bytes fill exactly 62 bytes. An eleventh field would
// need 68, so prepareFrame throws.
TEST_F(RegisterOnFake, TenFourByteRegistersFitAnEleventhDoesNot) {
    float v = 0;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(reg.prepareFrame(qorvex::FRAME_READ_REGISTER, TornelReg_E::reg0100, &v));
    }
    // A header plus ten 6-byte fields: 2 + 60 = 62.
    EXPECT_EQ(reg.pendingLength(), 62u);
    try {
        reg.prepareFrame(qorvex::FRAME_READ_REGISTER, TornelReg_E::reg0101, &v);
        FAIL() << "the eleventh field was packed";
    } catch (const char* text) {
        EXPECT_STREQ(text, kPackingText);
    }
    // The throw leaves no half-built frame behind.
    EXPECT_TRUE(reg.isIdle());
    // A new frame begins: byte 0 carries the new frame id, not the interrupted one.
    uint8_t one = 1;
    EXPECT_TRUE(reg.prepare(3, qorvex::FRAME_WRITE_REGISTER, TornelReg_E::blinkLeds, one));
    EXPECT_EQ(lastRequest, (Bytes{0x40, 0, 0x8B, 0, 1}));
}

// Eleven 4-byte fields need 68 bytes, so the read throws while packing, before any frame reaches
// the bus.
TEST_F(RegisterOnFake, OverlongReadThrowsAndSendsNothing) {
    float f[11] = {};
    EXPECT_THROW(
        reg.read(3, TornelReg_E::reg0100, f[0], TornelReg_E::reg0101, f[1], TornelReg_E::reg0102,
                 f[2], TornelReg_E::reg0103, f[3], TornelReg_E::reg0104, f[4], TornelReg_E::reg0105,
                 f[5], TornelReg_E::reg0012, f[6], TornelReg_E::reg0013, f[7], TornelReg_E::reg0014,
                 f[8], TornelReg_E::reg0015, f[9], TornelReg_E::reg0017, f[10]),
        const char*);
    EXPECT_TRUE(fake.bus->framesWithCommand(4).empty());
    EXPECT_TRUE(reg.isIdle());
}

// Byte-array values fill exactly 62 bytes: 2 + (2+24) + (2+4) + (2+8) + three times (2+4). Arrays
// are copied as raw bytes.
TEST_F(RegisterOnFake, ByteFieldsFillASixtyTwoByteFrame) {
    uint8_t name[24];
    uint8_t serial[8];
    uint32_t a = 0, b = 0, c = 0, d = 0;
    Bytes answer{0x41, 0, 0x10, 0};
    for (int i = 0; i < 24; ++i) answer.push_back(static_cast<uint8_t>('A' + i));
    answer.insert(answer.end(), {0x00, 0x08, 1, 0, 0, 0});
    answer.insert(answer.end(), {0x01, 0x08, 's', 'e', 'r', 'i', 'a', 'l', '-', '9'});
    answer.insert(answer.end(), {0x11, 0, 2, 0, 0, 0, 0x22, 0, 3, 0, 0, 0, 0x02, 0x08, 4, 0, 0, 0});
    // Checks the hand-built answer against that byte sum before using it.
    ASSERT_EQ(answer.size(), 62u);
    driveAnswer = answer;
    EXPECT_TRUE(reg.read(3, TornelReg_E::reg0010, name, TornelReg_E::reg0800, a,
                         TornelReg_E::reg0801, serial, TornelReg_E::reg0011, b,
                         TornelReg_E::reg0022, c, TornelReg_E::firmwareVersion, d));
    EXPECT_EQ(lastRequest.size(), 62u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 24), "ABCDEFGHIJKLMNOPQRSTUVWX");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 8), "serial-9");
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(d, 4u);
}

// A 1-byte object cannot hold the 4-byte position value, so the read throws and sends nothing.
TEST_F(RegisterOnFake, ValueObjectSmallerThanItsRegisterIsRefused) {
    uint8_t tooSmall = 0;
    EXPECT_THROW(reg.read(3, TornelReg_E::position, tooSmall), const char*);
    EXPECT_TRUE(reg.isIdle());
    EXPECT_TRUE(fake.bus->framesWithCommand(4).empty());
    // A refusal in the middle of a frame also drops the half-built frame.
    uint8_t one = 1;
    // saveToFlash is already packed when currentLimit is refused, and that packed field is thrown
    // away too.
    EXPECT_THROW(reg.prepare(3, qorvex::FRAME_WRITE_REGISTER, TornelReg_E::saveToFlash, one,
                             TornelReg_E::currentLimit, tooSmall),
                 const char*);
    EXPECT_TRUE(reg.isIdle());
    EXPECT_TRUE(fake.bus->framesWithCommand(4).empty());
}

// A 64-byte answer whose bytes are all 0x01. The ten 4-byte fields use bytes 0-61: a 2-byte header
// plus 60.
TEST_F(RegisterOnFake, InterpretPastTheAnswerEndFails) {
    driveAnswer = Bytes(64, 0x01);
    float f[10] = {};
    EXPECT_TRUE(reg.read(3, TornelReg_E::reg0100, f[0], TornelReg_E::reg0101, f[1],
                         TornelReg_E::reg0102, f[2], TornelReg_E::reg0103, f[3],
                         TornelReg_E::reg0104, f[4], TornelReg_E::reg0105, f[5],
                         TornelReg_E::reg0012, f[6], TornelReg_E::reg0013, f[7],
                         TornelReg_E::reg0014, f[8], TornelReg_E::reg0015, f[9]));
    // The cursor stays after the last field: one more 4-byte value would need bytes
    // 64 to 67.
    float more = 5.0f;
    // interpret goes on from byte 62. reg0017's id slot takes bytes 62-63 and its value would need
    // 64-67, so it returns false and leaves the value as it was.
    EXPECT_FALSE(reg.interpret(3, TornelReg_E::reg0017, more));
    EXPECT_EQ(more, 5.0f);
    // Even a 2-byte value does not fit: its id slot takes bytes 62-63.
    uint16_t small = 9;
    // Fails because the 2-byte value would need bytes 64-65.
    EXPECT_FALSE(reg.interpret(3, TornelReg_E::statusWord, small));
    EXPECT_EQ(small, 9);
}

// unPack returns the bytes it consumes (2 id bytes plus the value), or 0 if the field would pass
// the 64-byte receive buffer. At offset 58, 58 + 6 reaches 64 exactly; at 59 it would need byte
// 64.
TEST_F(RegisterOnFake, UnPackAndCopyRespectTheRoomLeft) {
    uint32_t value = 0;
    const uint8_t* rx = reg.getRxBuffer();
    EXPECT_EQ(reg.unPack(TornelReg_E::firmwareVersion, &value, rx + 58), 6u);
    EXPECT_EQ(reg.unPack(TornelReg_E::firmwareVersion, &value, rx + 59), 0u);
    EXPECT_EQ(reg.unPack(TornelReg_E::firmwareVersion, &value, rx + 63), 0u);
    EXPECT_EQ(reg.unPack(TornelReg_E::canTermination, &value, rx + 61), 3u);
    EXPECT_EQ(reg.unPack(TornelReg_E::canTermination, &value, rx + 62), 0u);

    uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {};
    // copy returns 0 and writes nothing when the last argument is below the size. Otherwise it
    // returns the size plus 2, counted the way unPack counts, so 4 gives 6.
    EXPECT_EQ(Register::copy(dst, src, 4, 3), 0u);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(Register::copy(dst, src, 4, 4), 6u);
    EXPECT_EQ(dst[3], 4);
}

// dest lies outside the builder's own frame buffer, so pack refuses it.
TEST_F(RegisterOnFake, PackOutsideTheFrameBufferThrows) {
    uint8_t dest[8];
    float v = 1;
    EXPECT_THROW(reg.pack(TornelReg_E::position, &v, dest), const char*);
}

// prepare with no fields returns false and puts nothing at all on the bus.
TEST_F(RegisterOnFake, PlainPrepareWithoutAFrameSendsNothing) {
    EXPECT_FALSE(reg.prepare(3, qorvex::FRAME_WRITE_REGISTER));
    EXPECT_TRUE(fake.bus->sent.empty());
}

// Five unanswered reads in a row each return false, and the sixth throws.
TEST_F(RegisterOnFake, FatalLinkErrorLeavesTheBuilderIdle) {
    driveAnswer.reset();
    uint16_t status = 0;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(reg.read(3, TornelReg_E::statusWord, status));
    // The builder is idle even after the throw, so a later answered read works normally.
    EXPECT_THROW(reg.read(3, TornelReg_E::statusWord, status), const char*);
    EXPECT_TRUE(reg.isIdle());
    driveAnswer = Bytes{0x41, 0, 0x05, 0x08, 0x01, 0x80};
    EXPECT_TRUE(reg.read(3, TornelReg_E::statusWord, status));
    EXPECT_EQ(status, 0x8001);
    // statusWord 0x805 is requested as 05 08 with two zero bytes, and the answer 01 80 reads
    // little-endian as 0x8001.
    EXPECT_EQ(lastRequest, (Bytes{0x41, 0, 0x05, 0x08, 0, 0}));
}

}  // namespace
