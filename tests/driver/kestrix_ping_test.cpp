// Drive discovery against a recording fake link: which ids come back, what is
// listed, and the rate that discovery leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>

#include "support/capture.hpp"
#include "support/fake_bus.hpp"

namespace {

using qtest::Bytes;
using qtest::FakeKestrix;
using Ids = std::vector<uint16_t>;

// Printed at the start of every verbose 1M ping, even when no answer comes.
const std::string kStart1M = "[KESTRIX] Starting pinging drives at baudrate: 1M\n";
// A function, not a global: the status texts are globals of the library.
std::string invalidLine() {
    return "[KESTRIX] Error! This ID is invalid! Probably two or more drives share same ID."
           "Communication will most likely be broken until IDs are unique!" +
           qorvex::statusFAIL + "\n";
}

// Builds one listing line: a 1-based index, the decimal id, and the hex text supplied by the
// caller in lowercase without leading zeros, e.g. line(1, 2000, "7d0").
std::string line(int n, uint16_t id, const char* hex) {
    return "[KESTRIX] " + std::to_string(n) + ": ID = " + std::to_string(id) + " (0x" + hex + ")\n";
}

TEST(Ping, AnswerTable) {
    Ids sixteen;
    std::string sixteenLines;
    const char* hex[] = {"64", "65", "66", "67", "68", "69", "6a", "6b",
                         "6c", "6d", "6e", "6f", "70", "71", "72", "73"};
    // Ids 100 to 115, whose hex forms 0x64 to 0x73 are listed above in the same order.
    for (int k = 0; k < 16; ++k) {
        sixteen.push_back(static_cast<uint16_t>(100 + k));
        sixteenLines += line(k + 1, static_cast<uint16_t>(100 + k), hex[k]);
    }
    // The rows cover these cases. A zero id ends the listing. An invalid id is still printed
    // before the whole result is discarded. No answer, or an answer not starting with 1, prints
    // only the start line. An answer cut inside a slot keeps only the whole slots: {1, 10, 0, 11}
    // yields only 10.
    struct Row {
        const char* name;
        std::optional<Bytes> answer;
        Ids result;
        std::string log;
    } rows[] = {
        {"sixteen drives", qtest::pingAnswerWith(sixteen), sixteen,
         kStart1M + "[KESTRIX] Found drives.\n" + sixteenLines},
        {"first slot empty",
         qtest::pingAnswerWith({}),
         {},
         kStart1M + "[KESTRIX] No drives found.\n"},
        {"ids after the end marker are ignored",
         qtest::pingAnswerWith({10, 11, 0, 12}),
         {10, 11},
         kStart1M + "[KESTRIX] Found drives.\n" + line(1, 10, "a") + line(2, 11, "b")},
        {"2000 is valid",
         qtest::pingAnswerWith({2000}),
         {2000},
         kStart1M + "[KESTRIX] Found drives.\n" + line(1, 2000, "7d0")},
        {"2001 is listed, then rejected",
         qtest::pingAnswerWith({2001}),
         {},
         kStart1M + "[KESTRIX] Found drives.\n" + line(1, 2001, "7d1") + invalidLine()},
        {"invalid third id stops the listing",
         qtest::pingAnswerWith({5, 6, 0xFFFF, 7}),
         {},
         kStart1M + "[KESTRIX] Found drives.\n" + line(1, 5, "5") + line(2, 6, "6") +
             line(3, 0xFFFF, "ffff") + invalidLine()},
        {"an id reported twice is returned twice",
         qtest::pingAnswerWith({100, 100}),
         {100, 100},
         kStart1M + "[KESTRIX] Found drives.\n" + line(1, 100, "64") + line(2, 100, "64")},
        {"no answer", std::nullopt, {}, kStart1M},
        {"answer not starting with 1", Bytes{9, 10, 0}, {}, kStart1M},
        {"short answer ends inside a slot",
         Bytes{1, 10, 0, 11},
         {10},
         kStart1M + "[KESTRIX] Found drives.\n" + line(1, 10, "a")},
    };
    // Every row runs twice, verbose and then quiet, each time on a fresh fake, so no rate or
    // answer carries over between runs.
    for (const Row& row : rows) {
        FakeKestrix fake(true);
        fake.script.pingAnswer = row.answer;
        qtest::StdoutCapture capture;
        const Ids found = fake.kestrix->ping(qorvex::BAUD_1M);
        EXPECT_EQ(found, row.result) << row.name;
        EXPECT_EQ(capture.finish(), row.log) << row.name;

        // Quiet: same result, nothing printed.
        FakeKestrix quiet(false);
        quiet.script.pingAnswer = row.answer;
        qtest::StdoutCapture quietCapture;
        EXPECT_EQ(quiet.kestrix->ping(qorvex::BAUD_1M), row.result) << row.name;
        EXPECT_EQ(quietCapture.finish(), "") << row.name;
    }
}

// Ping first changes the rate, {2, 5}, then sends the ping command {1, 0}. It waits up to 2000 ms
// for 33 bytes: one leading byte plus 16 slots of 2 bytes.
TEST(Ping, FramesAndWaits) {
    FakeKestrix fake;
    fake.script.pingAnswer = qtest::pingAnswerWith({42});
    fake.kestrix->ping(qorvex::BAUD_5M);
    ASSERT_EQ(fake.bus->sent.size(), 2u);
    EXPECT_EQ(fake.bus->sent[0].frame, (Bytes{2, 5}));
    EXPECT_EQ(fake.bus->sent[1].frame, (Bytes{1, 0}));
    EXPECT_EQ(fake.bus->sent[1].timeoutMs, 2000);
    EXPECT_EQ(fake.bus->sent[1].responseLength, 33);
}

TEST(Ping, RateLineNamesTheRate) {
    FakeKestrix fake(true);
    fake.script.pingAnswer = qtest::pingAnswerWith({});
    qtest::StdoutCapture capture;
    fake.kestrix->ping(qorvex::BAUD_5M);
    EXPECT_EQ(capture.finish(),
              "[KESTRIX] Starting pinging drives at baudrate: 5M\n[KESTRIX] No drives found.\n");
}

// A rate status of 0 means refused. Discovery then returns empty without printing even the start
// line and never sends the ping command.
TEST(Ping, FailedRateChangeEndsDiscoveryQuietly) {
    FakeKestrix fake(true);
    fake.script.rateStatus = 0;
    fake.script.pingAnswer = qtest::pingAnswerWith({10});
    qtest::StdoutCapture capture;
    EXPECT_TRUE(fake.kestrix->ping(qorvex::BAUD_2M).empty());
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(fake.bus->framesWithCommand(1).size(), 0u);
}

// The first ping at 8M gets no rate answer. The parameterless ping that follows still asks for 8M,
// {2, 8}, because the requested rate was stored despite the failure.
TEST(Ping, WithoutArgumentUsesTheLastRequestedRateEvenAfterAFailure) {
    FakeKestrix fake;
    fake.script.answerRate = false;
    EXPECT_TRUE(fake.kestrix->ping(qorvex::BAUD_8M).empty());
    fake.script.answerRate = true;
    fake.script.pingAnswer = qtest::pingAnswerWith({77});
    fake.bus->sent.clear();
    EXPECT_EQ(fake.kestrix->ping(), (Ids{77}));
    ASSERT_FALSE(fake.bus->sent.empty());
    EXPECT_EQ(fake.bus->sent[0].frame, (Bytes{2, 8}));
    EXPECT_EQ(fake.kestrix->getCurrentBaudrate(), qorvex::BAUD_8M);
}

}  // namespace
