// Start-up, failure and destruction of the adapter object on a recording fake link:
// the log lines, the frames sent, the process-wide list of adapter objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <qorvex/driver/kestrix.hpp>

#include "support/capture.hpp"
#include "support/fake_bus.hpp"

namespace {

using qorvex::Kestrix;
using qtest::Bytes;
using qtest::FakeBus;
using qtest::ScriptedAdapter;

// Every verbose construction prints this line first, before the adapter is asked anything; the
// failure rows below show it is printed even when start-up then fails.
const std::string kLibraryLine = "[KESTRIX] Kestrix library version: v3.5.4\n";

// The responder captures the script by reference, so the script must outlive the bus. Each test
// declares the script before the bus, and locals are destroyed in reverse order.
std::shared_ptr<FakeBus> busAnswering(ScriptedAdapter& script, qorvex::BusType_E type = qorvex::USB,
                                      uint64_t id = 0x1234abcd,
                                      const std::string& name = "/dev/fakeACM0") {
    auto bus = std::make_shared<FakeBus>(type, id, name);
    bus->responder = [&script](const Bytes& r) { return script(r); };
    return bus;
}

// Linear search of the process-wide list by address; it is true only while the object is still
// registered.
bool listed(const Kestrix* k) {
    return std::find(Kestrix::instances.begin(), Kestrix::instances.end(), k) !=
           Kestrix::instances.end();
}

TEST(Construction, VerboseLogAndFramesOnUsb) {
    ScriptedAdapter script;  // firmware 2.3.0
    auto bus = busAnswering(script, qorvex::USB, 0xfeed0042, "/dev/ttyACM3");
    qtest::StdoutCapture capture;
    // On USB the ready line carries both the device path and the id in hex.
    Kestrix k(qorvex::BAUD_8M, true, bus);
    EXPECT_EQ(capture.finish(),
              kLibraryLine +
                  "[KESTRIX] Device firmware version: v2.3.0\n"
                  "[KESTRIX] Kestrix at /dev/ttyACM3, ID: 0xfeed0042 ready (USB)\n");
    // Start-up sends exactly two frames: the reset command {9, 0}, then the rate command {2, 8},
    // which carries the rate in Mbps.
    ASSERT_EQ(bus->sent.size(), 2u);
    EXPECT_EQ(bus->sent[0].frame, (Bytes{9, 0}));
    EXPECT_EQ(bus->sent[1].frame, (Bytes{2, 8}));
}

TEST(Construction, ReadyLineByKindOfLink) {
    struct Row {
        qorvex::BusType_E type;
        const char* line;
    } rows[] = {{qorvex::SPI, "[KESTRIX] Kestrix ready (SPI)\n"},
                {qorvex::UART, "[KESTRIX] Kestrix ready (UART)\n"},
                {qorvex::USB, "[KESTRIX] Kestrix at /dev/fakeACM0, ID: 0xa ready (USB)\n"}};
    for (const Row& row : rows) {
        ScriptedAdapter script;
        auto bus = busAnswering(script, row.type, 10);
        qtest::StdoutCapture capture;
        Kestrix k(qorvex::BAUD_1M, true, bus);
        EXPECT_EQ(capture.finish(),
                  kLibraryLine + "[KESTRIX] Device firmware version: v2.3.0\n" + row.line);
    }
}

// The ready line writes the id in hex. A later write of 255 must still read "255\n", not "ff\n",
// so the constructor has to put the stream back into decimal.
TEST(Construction, StreamIsBackInDecimalAfterTheReadyLine) {
    ScriptedAdapter script;
    auto bus = busAnswering(script);
    qtest::StdoutCapture capture;
    Kestrix k(qorvex::BAUD_1M, true, bus);
    std::cout << 255 << std::endl;
    const std::string text = capture.finish();
    EXPECT_EQ(text.substr(text.size() - 4), "255\n");
}

TEST(Construction, MembersStartAsDocumented) {
    ScriptedAdapter script;
    auto bus = busAnswering(script);
    // Quiet mode at 5M. The loop is not running yet: both threads are unjoinable, the mode is
    // CONFIG and nothing has been counted.
    Kestrix k(qorvex::BAUD_5M, false, bus);
    EXPECT_TRUE(k.tornels.empty());
    ASSERT_NE(k.reg, nullptr);
    EXPECT_EQ(k.mode.load(), qorvex::CONFIG);
    EXPECT_FALSE(k.inUpdateMode());
    EXPECT_EQ(k.bus, bus);
    EXPECT_EQ(k.getCurrentBaudrate(), qorvex::BAUD_5M);
    EXPECT_EQ(k.msgsSent, 0u);
    EXPECT_EQ(k.actualCommunicationFrequency.load(), 0.0f);
    EXPECT_EQ(k.transmitDelayUs.load(), 20u);
    EXPECT_FALSE(k.receiverThread.joinable());
    EXPECT_FALSE(k.transmitterThread.joinable());
}

TEST(Construction, QuietPrintsNothingAndStillStarts) {
    ScriptedAdapter script;
    auto bus = busAnswering(script);
    qtest::StdoutCapture capture;
    Kestrix k(qorvex::BAUD_2M, false, bus);
    EXPECT_EQ(capture.finish(), "");
    // Quiet mode only suppresses output: the object still registers and still sends both start-up
    // frames.
    EXPECT_TRUE(listed(&k));
    EXPECT_EQ(bus->sent.size(), 2u);
}

TEST(Construction, UnansweredResetIsIgnored) {
    ScriptedAdapter script;
    // No acknowledgement for the reset; construction still succeeds.
    script.answerReset = false;
    auto bus = busAnswering(script);
    Kestrix k(qorvex::BAUD_1M, false, bus);
    EXPECT_TRUE(listed(&k));
}

TEST(Construction, FailureTable) {
    const std::string outdated =
        "[KESTRIX] Your Kestrix device firmware seems to be out-dated. Please see the manual "
        "for intructions on how to update.\n";
    struct Row {
        const char* name;
        // Version bytes are tag, patch, minor, major, so {'r', 9, 1, 2} is 2.1.9 and {'r', 0, 3,
        // 2} is 2.3.0.
        uint8_t version[4];
        bool answerRate;
        // A status of 0 means the adapter refused the rate; answerRate false means the rate
        // command got no answer at all.
        uint8_t rateStatus;
        qorvex::KestrixBaudrate_E rate;
        std::string log;
    } rows[] = {
        {"outdated 2.1.9",
         {'r', 9, 1, 2},
         true,
         1,
         qorvex::BAUD_8M,
         kLibraryLine + outdated + "[KESTRIX] Failed to set up Kestrix baudrate @8Mbps!" +
             qorvex::statusFAIL + "\n"},
        {"rate refused",
         {'r', 0, 3, 2},
         true,
         0,
         qorvex::BAUD_5M,
         kLibraryLine + "[KESTRIX] Failed to set up Kestrix baudrate @5Mbps!" + qorvex::statusFAIL +
             "\n"},
        {"rate unanswered",
         {'r', 0, 3, 2},
         false,
         1,
         qorvex::BAUD_1M,
         kLibraryLine + "[KESTRIX] Failed to set up Kestrix baudrate @1Mbps!" + qorvex::statusFAIL +
             "\n"},
    };
    // An out-of-date firmware, a refused rate and a silent rate command all end in the same thrown
    // text and the same failure line; only the rate in that line differs.
    for (const Row& row : rows) {
        ScriptedAdapter script;
        std::copy(row.version, row.version + 4, script.version);
        script.answerRate = row.answerRate;
        script.rateStatus = row.rateStatus;
        auto bus = busAnswering(script);
        // Counted per row, so objects left over from other tests do not affect the check.
        const size_t before = Kestrix::instances.size();
        qtest::StdoutCapture capture;
        std::string thrown;
        try {
            Kestrix k(row.rate, true, bus);
        } catch (const char* text) {
            thrown = text;
        }
        EXPECT_EQ(capture.finish(), row.log) << row.name;
        EXPECT_EQ(thrown, "Failed to set up Kestrix baudrate!") << row.name;
        // A failed constructor must not leave its address behind in the list.
        EXPECT_EQ(Kestrix::instances.size(), before) << row.name;
        // The half-built object let go of its transport.
        EXPECT_EQ(bus.use_count(), 1) << row.name;
    }
}

TEST(Construction, WithoutATransportFailsClearly) {
    try {
        // A null transport is rejected with its own message instead of being used.
        Kestrix k(qorvex::BAUD_1M, false, std::shared_ptr<qorvex::Bus>());
        FAIL() << "constructed without a transport";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Kestrix needs a transport object!");
    }
}

TEST(Construction, UnknownKindOfBusThrowsBeforeAnyOutput) {
    qtest::StdoutCapture capture;
    try {
        // Bus kind 3 is out of range. The throw happens before even the library line, so the
        // captured output stays empty.
        Kestrix k(qorvex::BAUD_1M, true, static_cast<qorvex::BusType_E>(3), "");
        FAIL() << "constructed on bus kind 3";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Error wrong bus type specified!");
    }
    EXPECT_EQ(capture.finish(), "");
}

TEST(Instances, ListLiveObjectsInConstructionOrder) {
    ScriptedAdapter script;
    const size_t before = Kestrix::instances.size();
    auto first = std::make_unique<Kestrix>(qorvex::BAUD_1M, false, busAnswering(script));
    auto second = std::make_unique<Kestrix>(qorvex::BAUD_1M, false, busAnswering(script));
    ASSERT_EQ(Kestrix::instances.size(), before + 2);
    EXPECT_EQ(Kestrix::instances[before], first.get());
    EXPECT_EQ(Kestrix::instances[before + 1], second.get());

    // Destroying the first object removes it, and the second moves down to its index; the list
    // keeps construction order.
    first.reset();
    ASSERT_EQ(Kestrix::instances.size(), before + 1);
    EXPECT_EQ(Kestrix::instances[before], second.get());
    second.reset();
    EXPECT_EQ(Kestrix::instances.size(), before);
}

TEST(Instances, KindOfBusOutOfRangeDoesNotTouchTheList) {
    const size_t before = Kestrix::instances.size();
    ScriptedAdapter script;
    Kestrix live(qorvex::BAUD_1M, false, busAnswering(script));
    // Kind 7 throws on an object that is already live, and the list neither gains nor loses an
    // entry.
    EXPECT_THROW(live.makeBus(static_cast<qorvex::BusType_E>(7), "/dev/null"), const char*);
    EXPECT_EQ(Kestrix::instances.size(), before + 1);
}

TEST(Destruction, InConfigModeSendsNothingAndReleasesTheTransport) {
    ScriptedAdapter script;
    auto bus = busAnswering(script);
    {
        Kestrix k(qorvex::BAUD_1M, false, bus);
        // The two start-up frames are cleared so that only frames sent by end() and the destructor
        // remain.
        bus->sent.clear();
        // end() returns false because the loop was never started.
        EXPECT_FALSE(k.end());
    }
    EXPECT_TRUE(bus->sent.empty());
    // A use count of 1 means the destroyed object gave up its share of the transport.
    EXPECT_EQ(bus.use_count(), 1);
}

}  // namespace
