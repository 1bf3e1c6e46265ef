// Adapter command frames against a recording fake link: request layouts byte for
// byte, the answer acceptance rules, the generic CAN-FD frame and the rate command's
// firmware check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>

#include "support/capture.hpp"
#include "support/fake_bus.hpp"

namespace {

using qorvex::Kestrix;
using qtest::Bytes;
using qtest::FakeKestrix;

// Each mark is two spaces, an ANSI colour sequence, the bracketed word, and a reset so that the
// text after it is uncoloured.
TEST(StatusTexts, AreBoldColouredMarksWithTwoLeadingBlanks) {
    EXPECT_EQ(qorvex::statusOK, std::string("  \x1b[1;32m[OK]\x1b[0m"));
    EXPECT_EQ(qorvex::statusFAIL, std::string("  \x1b[1;31m[FAILED]\x1b[0m"));
}

// fail() being true shows that nocout is in a failed state, so every insertion is dropped.
TEST(NoCout, DiscardsEverythingWrittenToIt) {
    qtest::StdoutCapture capture;
    qorvex::nocout << "lost" << 42 << std::endl;
    EXPECT_EQ(capture.finish(), "");
    EXPECT_TRUE(qorvex::nocout.fail());
}

// v{} zero-initialises everything first, so i holds only the four bytes set here.
qorvex::version_ut versionOf(char tag, uint8_t revision, uint8_t minor, uint8_t major) {
    qorvex::version_ut v{};
    v.tag = tag;
    v.revision = revision;
    v.minor = minor;
    v.major = major;
    return v;
}

// The text form is major.minor.revision; the rows show that tags 'r' and 'R' add nothing, while
// any other tag is added after a dot.
TEST(Version, TextFormTable) {
    struct Row {
        qorvex::version_ut version;
        const char* text;
    } rows[] = {
        {versionOf('r', 4, 5, 3), "3.5.4"}, {versionOf('d', 0, 2, 2), "2.2.0.d"},
        {versionOf('R', 9, 0, 1), "1.0.9"}, {versionOf('a', 255, 255, 255), "255.255.255.a"},
        {versionOf('r', 0, 0, 0), "0.0.0"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(qorvex::getVersionString(row.version), row.text) << row.text;
    }
}

// i places tag in the lowest byte, then revision, minor and major. For example 3.5.4 'r' gives
// 0x03050472, where 0x72 is 'r'. Comparing i therefore orders by major first and by tag last, so
// 2.1.255 comes before 2.2.0.a, and 'a' (0x61) comes before 'r' (0x72).
TEST(Version, WholeViewIsLittleEndianSoItOrdersVersions) {
    EXPECT_EQ(versionOf('r', 4, 5, 3).i, 0x03050472u);
    EXPECT_EQ(versionOf('r', 0, 2, 2).i, 0x02020072u);
    EXPECT_LT(versionOf('r', 255, 1, 2).i, versionOf('a', 0, 2, 2).i);
    EXPECT_LT(versionOf('a', 0, 2, 2).i, versionOf('r', 0, 2, 2).i);
}

TEST(Kestrix, HoldsTheVersionsItWasBuiltFor) {
    FakeKestrix fake;
    EXPECT_EQ(fake.kestrix->getVersion(), "3.5.4");
    // Read through the same layout, these words are 2.2.0 'r' and 2.4.0 'r'.
    EXPECT_EQ(fake.kestrix->kestrixCompatibleVersion.i, 0x02020072u);
    EXPECT_EQ(fake.kestrix->tornelCompatibleVersion.i, 0x02040072u);
}

// ---- sendBusFrame -------------------------------------------------------------------

TEST(SendBusFrame, RequestWithoutPayloadIsTheIdFollowedByZero) {
    FakeKestrix fake;
    // A length of 2 with a null payload gives the command byte and then one zero byte; the last
    // argument becomes the expected response length.
    fake.kestrix->sendBusFrame(qorvex::BUS_FRAME_BEGIN, 10, nullptr, 2, 2);
    ASSERT_EQ(fake.bus->sent.size(), 1u);
    const auto& s = fake.bus->sent[0];
    EXPECT_EQ(s.frame, (Bytes{6, 0}));
    EXPECT_TRUE(s.waitForResponse);
    EXPECT_EQ(s.timeoutMs, 10);
    EXPECT_EQ(s.responseLength, 2);
    EXPECT_TRUE(s.faultVerbose);
}

// The frame is length bytes long: the command byte and then length minus one payload bytes, so the
// payload's third byte is left out here.
TEST(SendBusFrame, CopiesLengthMinusOnePayloadBytes) {
    FakeKestrix fake;
    const uint8_t payload[] = {0x34, 0x12, 0xEE};
    fake.kestrix->sendBusFrame(qorvex::BUS_FRAME_DRIVE_ADD, 2, payload, 3, 2);
    ASSERT_EQ(fake.bus->sent.size(), 1u);
    EXPECT_EQ(fake.bus->sent[0].frame, (Bytes{3, 0x34, 0x12}));
}

// The table shows an answer passes when it echoes the command (7 here) with status 1, or whenever
// its first byte is 1 whatever follows; a missing answer fails.
TEST(SendBusFrame, AcceptanceTable) {
    struct Row {
        const char* name;
        std::optional<Bytes> answer;
        bool accepted;
    } rows[] = {
        {"echo and done", Bytes{7, 1}, true},
        {"echo and not done", Bytes{7, 0}, false},
        {"other command done", Bytes{5, 1}, false},
        {"first byte 1 passes whatever follows", Bytes{1, 0}, true},
        {"first byte 1 with odd status", Bytes{1, 77, 3}, true},
        {"no answer", std::nullopt, false},
    };
    for (const Row& row : rows) {
        FakeKestrix fake;
        fake.bus->responder = [&](const Bytes&) { return row.answer; };
        EXPECT_EQ(fake.kestrix->sendBusFrame(qorvex::BUS_FRAME_END, 100, nullptr, 2, 2),
                  row.accepted)
            << row.name;
    }
}

// Lengths outside 1..128 are refused before anything reaches the transport.
TEST(SendBusFrame, RefusesRequestsThatDoNotFitItsBuffer) {
    FakeKestrix fake;
    uint8_t payload[200] = {};
    EXPECT_FALSE(fake.kestrix->sendBusFrame(qorvex::BUS_FRAME_END, 100, payload, 129, 2));
    EXPECT_FALSE(fake.kestrix->sendBusFrame(qorvex::BUS_FRAME_END, 100, payload, 0, 2));
    EXPECT_TRUE(fake.bus->sent.empty());
}

TEST(SendBusFrame, LargestRequestLeavesRoomForTheTrailer) {
    // The UART fake writes a 4-byte trailer behind the frame, as the real one does.
    FakeKestrix fake(false, qorvex::BAUD_1M, qorvex::UART);
    uint8_t payload[127];
    for (int i = 0; i < 127; ++i) payload[i] = static_cast<uint8_t>(i + 1);
    // 128 is the largest accepted length; frame[127] holds payload[126], which is 127.
    EXPECT_TRUE(fake.kestrix->sendBusFrame(qorvex::BUS_FRAME_END, 100, payload, 128, 2));
    ASSERT_EQ(fake.bus->sent.size(), 1u);
    EXPECT_EQ(fake.bus->sent[0].frame.size(), 128u);
    EXPECT_EQ(fake.bus->sent[0].frame[127], 127);
}

// answerReset makes the fake stay silent, and silence turns reset into false.
TEST(Reset, IsTwoBytesWithAHundredMillisecondWait) {
    FakeKestrix fake;
    EXPECT_TRUE(fake.kestrix->reset());
    ASSERT_EQ(fake.bus->sent.size(), 1u);
    EXPECT_EQ(fake.bus->sent[0].frame, (Bytes{9, 0}));
    EXPECT_EQ(fake.bus->sent[0].timeoutMs, 100);
    EXPECT_EQ(fake.bus->sent[0].responseLength, 2);

    fake.script.answerReset = false;
    EXPECT_FALSE(fake.kestrix->reset());
}

// ---- sendGenericFDCanFrame ----------------------------------------------------------

TEST(GenericFrame, AdapterWaitByteTable) {
    // The wait byte is the host timeout minus 3, kept to its low byte, and anything below 3
    // becomes 3. For example 50 gives 47, 259 gives 256 and so 0, 500 gives 497 and so 241, 2000
    // gives 1997 and so 205.
    struct Row {
        int32_t hostTimeoutMs;
        uint8_t waitByte;
    } rows[] = {{2, 3},    {0, 3},     {-5, 3},  {3, 0},     {10, 7},    {50, 47},
                {100, 97}, {258, 255}, {259, 0}, {500, 241}, {2000, 205}};
    for (const Row& row : rows) {
        FakeKestrix fake;
        uint8_t rx[64];
        fake.kestrix->sendGenericFDCanFrame(0x123, 0, nullptr, rx, row.hostTimeoutMs);
        ASSERT_EQ(fake.bus->sent.size(), 1u);
        EXPECT_EQ(fake.bus->sent[0].frame[2], row.waitByte) << "timeout " << row.hostTimeoutMs;
        // The host timeout goes to the transport unchanged; only the copy inside the frame is
        // adjusted.
        EXPECT_EQ(fake.bus->sent[0].timeoutMs, row.hostTimeoutMs);
    }
}

TEST(GenericFrame, RequestLayoutAndTransportArguments) {
    FakeKestrix fake;
    const uint8_t data[] = {0x13, 0x00, 0xAB};
    uint8_t rx[64];
    fake.kestrix->sendGenericFDCanFrame(0x07D0, 3, data, rx, 50);
    ASSERT_EQ(fake.bus->sent.size(), 1u);
    const auto& s = fake.bus->sent[0];
    // The layout is command 4, data length, wait byte, id low byte, id high byte, then the data.
    // The response length of 66 is two header bytes plus up to 64 data bytes.
    EXPECT_EQ(s.frame, (Bytes{4, 3, 47, 0xD0, 0x07, 0x13, 0x00, 0xAB}));
    EXPECT_TRUE(s.waitForResponse);
    EXPECT_EQ(s.responseLength, 66);
    EXPECT_FALSE(s.faultVerbose);
}

TEST(GenericFrame, SixtyFourDataBytesFitWithTheTrailerOnEveryLink) {
    for (auto type : {qorvex::USB, qorvex::UART, qorvex::SPI}) {
        FakeKestrix fake(false, qorvex::BAUD_1M, type);
        uint8_t data[64];
        for (int i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(0xC0 ^ i);
        uint8_t rx[64];
        fake.kestrix->sendGenericFDCanFrame(10, 64, data, rx, 10);
        ASSERT_EQ(fake.bus->sent.size(), 1u);
        // Five header bytes plus 64 data bytes make 69 on every transport type, with the data
        // starting at index 5.
        ASSERT_EQ(fake.bus->sent[0].frame.size(), 69u);
        EXPECT_EQ(Bytes(fake.bus->sent[0].frame.begin() + 5, fake.bus->sent[0].frame.end()),
                  Bytes(data, data + 64));
    }
}

// Out-of-range lengths on either side are refused without sending.
TEST(GenericFrame, RefusesDataLengthsOutsideZeroToSixtyFour) {
    FakeKestrix fake;
    uint8_t data[80] = {};
    uint8_t rx[64];
    EXPECT_FALSE(fake.kestrix->sendGenericFDCanFrame(10, 65, data, rx, 10));
    EXPECT_FALSE(fake.kestrix->sendGenericFDCanFrame(10, -1, data, rx, 10));
    EXPECT_TRUE(fake.bus->sent.empty());
}

// An answer is accepted only when it echoes 4, has status 1 and is 2 to 66 bytes long; then every
// byte after the header is copied. rx is filled with 0xEE first, so any write past the copied
// bytes, or any write on refusal, shows up.
TEST(GenericFrame, AnswerTable) {
    auto answerOf = [](size_t total, uint8_t first = 4, uint8_t status = 1) {
        Bytes a(total, 0);
        if (total > 0) a[0] = first;
        if (total > 1) a[1] = status;
        for (size_t i = 2; i < total; ++i) a[i] = static_cast<uint8_t>(i);
        return a;
    };
    struct Row {
        const char* name;
        std::optional<Bytes> answer;
        bool ok;
        size_t copied;  // data bytes handed to the caller
    } rows[] = {
        {"66 bytes hand over 64", answerOf(66), true, 64},
        {"4 bytes hand over 2", answerOf(4), true, 2},
        {"2 bytes hand over none", answerOf(2), true, 0},
        {"longer than 66 is refused", answerOf(67), false, 0},
        {"far longer than the buffer", answerOf(3000), false, 0},
        {"one byte only", answerOf(1), false, 0},
        {"wrong command echo", answerOf(10, 5, 1), false, 0},
        {"drive did not answer", answerOf(10, 4, 0), false, 0},
        {"no answer at all", std::nullopt, false, 0},
    };
    for (const Row& row : rows) {
        FakeKestrix fake;
        fake.bus->responder = [&](const Bytes&) { return row.answer; };
        uint8_t rx[64 + 8];
        std::memset(rx, 0xEE, sizeof rx);
        const bool ok = fake.kestrix->sendGenericFDCanFrame(10, 0, nullptr, rx, 10);
        EXPECT_EQ(ok, row.ok) << row.name;
        for (size_t i = 0; i < sizeof rx; ++i) {
            // answerOf puts value i at index i, so rx[i] must hold i + 2.
            const uint8_t expected = i < row.copied ? static_cast<uint8_t>(i + 2) : 0xEE;
            ASSERT_EQ(rx[i], expected) << row.name << " at byte " << i;
        }
    }
}

// From a fresh object with every exchange failing, the first five calls return false and the sixth
// throws.
TEST(GenericFrame, TheSixthFailedExchangeInARowIsFatal) {
    FakeKestrix fake;
    fake.bus->responder = [](const Bytes&) { return std::nullopt; };
    uint8_t rx[64];
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(fake.kestrix->sendGenericFDCanFrame(10, 0, nullptr, rx, 10));
    }
    try {
        fake.kestrix->sendGenericFDCanFrame(10, 0, nullptr, rx, 10);
        FAIL() << "no fatal error";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Fatal communication error!");
    }
}

// ---- configKestrixBaudrate ----------------------------------------------------------

TEST(ConfigBaudrate, RequestLayout) {
    FakeKestrix fake;
    EXPECT_TRUE(fake.kestrix->configKestrixBaudrate(qorvex::BAUD_5M, false));
    ASSERT_EQ(fake.bus->sent.size(), 1u);
    // BAUD_5M goes out as the byte 5 after command 2, with a 50 ms wait for a 6-byte answer.
    EXPECT_EQ(fake.bus->sent[0].frame, (Bytes{2, 5}));
    EXPECT_EQ(fake.bus->sent[0].timeoutMs, 50);
    EXPECT_EQ(fake.bus->sent[0].responseLength, 6);
    EXPECT_EQ(fake.kestrix->getCurrentBaudrate(), qorvex::BAUD_5M);
}

TEST(ConfigBaudrate, FirmwareVersionTable) {
    const std::string outdated =
        "[KESTRIX] Your Kestrix device firmware seems to be out-dated. Please see the manual "
        "for intructions on how to update.\n";
    struct Row {
        // Byte order as stored in version_ut, so the bytes are copied raw into the fake's script.
        uint8_t version[4];  // tag, revision, minor, major
        bool accepted;
        std::string log;
    } rows[] = {
        {{'r', 0, 2, 2}, true, "[KESTRIX] Device firmware version: v2.2.0\n"},
        {{'r', 255, 1, 2}, false, outdated},
        {{'r', 0, 0, 3}, true, "[KESTRIX] Device firmware version: v3.0.0\n"},
        {{'a', 0, 2, 2}, false, outdated},
        {{'d', 0, 2, 2}, false, outdated},
        {{'s', 0, 2, 2}, true, "[KESTRIX] Device firmware version: v2.2.0.s\n"},
        {{'a', 1, 2, 2}, true, "[KESTRIX] Device firmware version: v2.2.1.a\n"},
        {{'r', 9, 1, 2}, false, outdated},
    };
    for (const Row& row : rows) {
        FakeKestrix fake(true);
        std::memcpy(fake.script.version, row.version, 4);
        qtest::StdoutCapture capture;
        const bool ok = fake.kestrix->configKestrixBaudrate(qorvex::BAUD_2M, true);
        EXPECT_EQ(ok, row.accepted) << row.log;
        EXPECT_EQ(capture.finish(), row.log);
    }
}

// With the second argument false, the version is not checked at all, so firmware 1.0.0 passes and
// nothing is printed.
TEST(ConfigBaudrate, WithoutVersionReportAnyAcknowledgedRatePassesSilently) {
    FakeKestrix fake(true);
    const uint8_t old[4] = {'r', 0, 0, 1};
    std::memcpy(fake.script.version, old, 4);
    qtest::StdoutCapture capture;
    EXPECT_TRUE(fake.kestrix->configKestrixBaudrate(qorvex::BAUD_8M, false));
    EXPECT_EQ(capture.finish(), "");
}

// The requested rate is recorded even when the adapter refuses it or gives no answer, so
// getCurrentBaudrate shows the request and not the outcome.
TEST(ConfigBaudrate, RefusedRateFailsButIsStillRecorded) {
    FakeKestrix fake(true);
    fake.script.rateStatus = 0;
    qtest::StdoutCapture capture;
    EXPECT_FALSE(fake.kestrix->configKestrixBaudrate(qorvex::BAUD_8M, true));
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(fake.kestrix->getCurrentBaudrate(), qorvex::BAUD_8M);

    fake.script.answerRate = false;
    EXPECT_FALSE(fake.kestrix->configKestrixBaudrate(qorvex::BAUD_2M, true));
    EXPECT_EQ(fake.kestrix->getCurrentBaudrate(), qorvex::BAUD_2M);
}

// ---- verbosity ----------------------------------------------------------------------

struct Outcomes {
    bool rateOk, rateOutdated, reset, generic;
    std::vector<uint16_t> ping;
    bool operator==(const Outcomes& o) const {
        return rateOk == o.rateOk && rateOutdated == o.rateOutdated && reset == o.reset &&
               generic == o.generic && ping == o.ping;
    }
};

// Runs the same calls on any fake; the second rate change follows a report of 2.1.0 'r', which is
// below the compatible version.
Outcomes runEverything(FakeKestrix& fake) {
    Outcomes o{};
    fake.script.pingAnswer = qtest::pingAnswerWith({100, 2001});
    fake.script.generic = [](uint16_t, const Bytes&) { return Bytes{'O', 'K'}; };
    o.rateOk = fake.kestrix->configKestrixBaudrate(qorvex::BAUD_5M, true);
    const uint8_t old[4] = {'r', 0, 1, 2};
    std::memcpy(fake.script.version, old, 4);
    o.rateOutdated = fake.kestrix->configKestrixBaudrate(qorvex::BAUD_5M, true);
    o.reset = fake.kestrix->reset();
    uint8_t rx[64] = {};
    o.generic = fake.kestrix->sendGenericFDCanFrame(10, 0, nullptr, rx, 10);
    o.ping = fake.kestrix->ping(qorvex::BAUD_1M);
    return o;
}

TEST(Verbosity, OffPrintsNothingAndChangesNoResult) {
    FakeKestrix loud(true);
    FakeKestrix quiet(false);
    qtest::StdoutCapture loudCapture;
    const Outcomes withLog = runEverything(loud);
    const std::string loudText = loudCapture.finish();
    EXPECT_NE(loudText, "");

    qtest::StdoutCapture quietCapture;
    const Outcomes withoutLog = runEverything(quiet);
    EXPECT_EQ(quietCapture.finish(), "");
    // Verbosity changes only what is printed; each result and the ping values stay the same.
    EXPECT_TRUE(withLog == withoutLog);
}

TEST(Verbosity, SetVeboseTakesEffectFromTheNextMessage) {
    FakeKestrix fake(false);
    // setVebose is spelled as declared; the call sets printVerbose at once.
    fake.kestrix->setVebose(true);
    EXPECT_TRUE(fake.kestrix->printVerbose);
    qtest::StdoutCapture capture;
    fake.kestrix->configKestrixBaudrate(qorvex::BAUD_1M, true);
    EXPECT_EQ(capture.finish(), "[KESTRIX] Device firmware version: v2.3.0\n");
}

TEST(Accessors, DeviceIdComesFromTheTransport) {
    FakeKestrix fake;
    // The fake transport reports 0x1234abcd, and getDeviceId returns it unchanged.
    EXPECT_EQ(fake.kestrix->getDeviceId(), 0x1234abcdu);
}

}  // namespace
