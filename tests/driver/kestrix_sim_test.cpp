// The adapter object over a real pseudo-terminal, with the device simulator playing
// the adapter and its drives: start-up messages, failures, discovery and register
// access end to end through the USB transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/capture.hpp"

namespace {

using qorvex::Kestrix;
using qorvex::TornelReg_E;

// A simulated adapter on a pty and a USB transport opened on it directly.
struct SimAdapter {
    // The link is built from the simulator; members are initialised in declaration order, and sim
    // is declared before link, so sim already exists when link is constructed.
    explicit SimAdapter(ksim::AdapterConfig config = {}) : sim(config), link(sim) {}

    // Each call opens a new USB transport on the pty's slave path; the id only shows up in the
    // ready line.
    std::shared_ptr<qorvex::Bus> openBus(uint64_t id = 0xc0ffee) {
        return std::make_shared<UsbDevice>(link.slavePath(), id);
    }

    ksim::Simulator sim;
    ksim::PtyLink link;
};

TEST(SimConstruction, VerboseLogLinesInOrder) {
    SimAdapter adapter;
    auto bus = adapter.openBus(0xc0ffee);
    qtest::StdoutCapture capture;
    Kestrix k(qorvex::BAUD_8M, true, bus);
    EXPECT_EQ(capture.finish(),
              "[KESTRIX] Kestrix library version: v3.5.4\n"
              "[KESTRIX] Device firmware version: v2.3.0\n"
              "[KESTRIX] Kestrix at " +
                  adapter.link.slavePath() + ", ID: 0xc0ffee ready (USB)\n");
    // The simulator reports the rate it was actually switched to, confirming the rate command took
    // effect and did not just get an answer.
    EXPECT_EQ(adapter.sim.rateMbps(), 8);
    // Exactly one reset reached the simulator, with no retry.
    EXPECT_EQ(adapter.sim.requestsWithCommand(9).size(), 1u);
    EXPECT_EQ(k.getCurrentBaudrate(), qorvex::BAUD_8M);
}

// The adapter restarts on the reset command and misses whatever comes before it is
// back; the rate command waits for that.
TEST(SimConstruction, RateCommandWaitsForTheAdapterToRestart) {
    SimAdapter adapter;
    Kestrix k(qorvex::BAUD_8M, false, adapter.openBus());
    const std::vector<ksim::RequestRecord> records = adapter.sim.requests();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytes, (ksim::Bytes{ksim::CMD_RESET, 0}));
    EXPECT_EQ(records[1].bytes, (ksim::Bytes{ksim::CMD_RATE, 8}));
    ASSERT_TRUE(records[0].answeredAt.has_value());
    // From the acknowledgement leaving the simulator to the next request reaching it: no
    // shorter than the host's own pause.
    EXPECT_GE(records[1].at - *records[0].answeredAt, ksim::kRestartTime);
    // The rate request arrived after the restart, so the simulator did not drop it.
    EXPECT_FALSE(records[1].ignored);
    EXPECT_EQ(adapter.sim.rateMbps(), 8);
}

TEST(SimConstruction, QuietPrintsNothing) {
    SimAdapter adapter;
    auto bus = adapter.openBus();
    qtest::StdoutCapture capture;
    Kestrix k(qorvex::BAUD_2M, false, bus);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(adapter.sim.rateMbps(), 2);
}

TEST(SimConstruction, OutdatedFirmwareIsRefused) {
    ksim::AdapterConfig config;
    // Firmware 2.1.9 is configured on the simulated adapter, below what the library accepts.
    config.firmwareVersion = ksim::makeVersion(2, 1, 9);
    SimAdapter adapter(config);
    // The weak pointer sees whether the transport is destroyed. Because the bus is moved into the
    // constructor, the test holds no strong reference once the try block ends.
    std::weak_ptr<qorvex::Bus> watch;
    qtest::StdoutCapture capture;
    std::string thrown;
    try {
        auto bus = adapter.openBus();
        watch = bus;
        Kestrix k(qorvex::BAUD_8M, true, std::move(bus));
    } catch (const char* text) {
        thrown = text;
    }
    EXPECT_EQ(capture.finish(),
              "[KESTRIX] Kestrix library version: v3.5.4\n"
              "[KESTRIX] Your Kestrix device firmware seems to be out-dated. Please see the "
              "manual for intructions on how to update.\n"
              "[KESTRIX] Failed to set up Kestrix baudrate @8Mbps!" +
                  qorvex::statusFAIL + "\n");
    EXPECT_EQ(thrown, "Failed to set up Kestrix baudrate!");
    EXPECT_TRUE(watch.expired());
}

TEST(SimConstruction, UnansweredRateCommandClosesTheTransportAgain) {
    SimAdapter adapter;
    ksim::Fault silentRate;
    silentRate.match = ksim::Match::onCommand(ksim::CMD_RATE);
    silentRate.kind = ksim::FaultKind::NoAnswer;
    silentRate.times = -1;
    // The rate command gets no answer, with times set to -1. The version therefore never arrives,
    // and no firmware line is printed; the USB transport prints its own no-response line instead.
    adapter.sim.addFault(silentRate);

    std::weak_ptr<qorvex::Bus> watch;
    qtest::StdoutCapture capture;
    std::string thrown;
    try {
        auto bus = adapter.openBus();
        watch = bus;
        Kestrix k(qorvex::BAUD_5M, true, std::move(bus));
    } catch (const char* text) {
        thrown = text;
    }
    EXPECT_EQ(capture.finish(),
              "[KESTRIX] Kestrix library version: v3.5.4\n"
              "[USB] Did not receive response from USB Device.\n"
              "[KESTRIX] Failed to set up Kestrix baudrate @5Mbps!" +
                  qorvex::statusFAIL + "\n");
    EXPECT_EQ(thrown, "Failed to set up Kestrix baudrate!");
    EXPECT_TRUE(watch.expired());
    // The failed object is not listed; the list is empty here because no other adapter exists.
    EXPECT_EQ(Kestrix::instances.size(), 0u);
}

TEST(SimConstruction, AnotherObjectOpensThePortAfterTheFirstIsGone) {
    SimAdapter adapter;
    {
        Kestrix first(qorvex::BAUD_1M, false, adapter.openBus());
        EXPECT_EQ(Kestrix::instances.size(), 1u);
    }
    EXPECT_EQ(Kestrix::instances.size(), 0u);
    // The port opens again once the first object and its transport are gone.
    Kestrix second(qorvex::BAUD_2M, false, adapter.openBus());
    EXPECT_EQ(adapter.sim.rateMbps(), 2);
    // Two resets show that the second object went through a full start-up of its own.
    EXPECT_EQ(adapter.sim.requestsWithCommand(9).size(), 2u);
}

struct SimDrives : ::testing::Test {
    void SetUp() override {
        // Drives 10 and 20 use the simulator's default rate; drive 30 runs at 5 Mbps.
        for (uint16_t id : {10, 20}) {
            ksim::DriveConfig drive;
            drive.canId = id;
            adapter.sim.addDrive(drive);
        }
        ksim::DriveConfig fast;
        fast.canId = 30;
        fast.rateMbps = 5;
        adapter.sim.addDrive(fast);
        // Constructed verbose at 1M; start-up output is not captured, because each test opens its
        // own capture later.
        kestrix = std::make_unique<Kestrix>(qorvex::BAUD_1M, true, adapter.openBus());
    }

    SimAdapter adapter;
    std::unique_ptr<Kestrix> kestrix;
};

// Each ping switches the adapter's rate, so only drives at that rate answer; at 2M none do.
TEST_F(SimDrives, PingListsTheDrivesAtEachRate) {
    qtest::StdoutCapture capture;
    EXPECT_EQ(kestrix->ping(qorvex::BAUD_1M), (std::vector<uint16_t>{10, 20}));
    EXPECT_EQ(kestrix->ping(qorvex::BAUD_5M), (std::vector<uint16_t>{30}));
    EXPECT_EQ(kestrix->ping(qorvex::BAUD_2M), (std::vector<uint16_t>{}));
    EXPECT_EQ(capture.finish(),
              "[KESTRIX] Starting pinging drives at baudrate: 1M\n"
              "[KESTRIX] Found drives.\n"
              "[KESTRIX] 1: ID = 10 (0xa)\n"
              "[KESTRIX] 2: ID = 20 (0x14)\n"
              "[KESTRIX] Starting pinging drives at baudrate: 5M\n"
              "[KESTRIX] Found drives.\n"
              "[KESTRIX] 1: ID = 30 (0x1e)\n"
              "[KESTRIX] Starting pinging drives at baudrate: 2M\n"
              "[KESTRIX] No drives found.\n");
    // ping() stays at the last rate asked for.
    EXPECT_EQ(kestrix->ping(), (std::vector<uint16_t>{}));
    // The parameterless ping above left the adapter at 2M, the last rate requested.
    EXPECT_EQ(adapter.sim.rateMbps(), 2);
}

TEST_F(SimDrives, RegisterReadAndWriteReachTheDrive) {
    uint32_t version = 0;
    EXPECT_TRUE(kestrix->reg->read(10, TornelReg_E::firmwareVersion, version));
    EXPECT_EQ(version, 0x02040072u);

    uint16_t enable = 39;
    float limit = 7.25f;
    // One write request sets two registers on drive 20; drive 10's control word stays 0.
    EXPECT_TRUE(kestrix->reg->prepare(20, qorvex::FRAME_WRITE_REGISTER, TornelReg_E::controlWord,
                                      enable, TornelReg_E::currentLimit, limit));
    EXPECT_EQ(adapter.sim.registerValue<uint16_t>(20, ksim::reg::controlWord), 39);
    EXPECT_EQ(adapter.sim.registerValue<float>(20, 0x016), 7.25f);
    EXPECT_EQ(adapter.sim.registerValue<uint16_t>(10, ksim::reg::controlWord), 0);

    float readBack = 0;
    uint16_t word = 0;
    // A two-register read fills both outputs from a single answer.
    EXPECT_TRUE(kestrix->reg->read(20, TornelReg_E::currentLimit, readBack,
                                   TornelReg_E::controlWord, word));
    EXPECT_EQ(readBack, 7.25f);
    EXPECT_EQ(word, 39);
}

TEST_F(SimDrives, ReadFromAMissingDriveFailsAndTouchesNothing) {
    uint32_t version = 123;
    EXPECT_FALSE(kestrix->reg->read(99, TornelReg_E::firmwareVersion, version));
    // A failed read leaves the output untouched.
    EXPECT_EQ(version, 123u);
    // A drive at another rate is as good as missing.
    EXPECT_FALSE(kestrix->reg->read(30, TornelReg_E::firmwareVersion, version));
    // Two failed reads still leave the register interface idle.
    EXPECT_TRUE(kestrix->reg->isIdle());
}

TEST_F(SimDrives, TruncatedAnswerLeavesTheMissingValuesZero) {
    adapter.sim.setRegister<float>(10, ksim::reg::position, 1.5f);
    adapter.sim.setRegister<float>(10, ksim::reg::velocity, 2.5f);
    ksim::Fault shortAnswer;
    shortAnswer.match = ksim::Match::onCommand(ksim::CMD_GENERIC);
    shortAnswer.kind = ksim::FaultKind::Truncate;
    // 2 + 2 + 2 + 4 = 10 bytes keeps the position field only. The read still returns true,
    // velocity comes back 0 and not its stored 2.5, and the old -1 is overwritten.
    shortAnswer.value = 2 + 2 + 2 + 4;  // echo, status, frame header, first field
    adapter.sim.addFault(shortAnswer);
    float position = -1, velocity = -1;
    EXPECT_TRUE(
        kestrix->reg->read(10, TornelReg_E::position, position, TornelReg_E::velocity, velocity));
    EXPECT_EQ(position, 1.5f);
    EXPECT_EQ(velocity, 0.0f);
}

TEST_F(SimDrives, GenericFrameHandsBackTheDrivesAnswer) {
    const uint8_t request[] = {0x41, 0x00, 0x02, 0x08, 0, 0, 0, 0};
    uint8_t answer[64] = {};
    // The answer bytes are copied into the caller's 64-byte buffer.
    EXPECT_TRUE(kestrix->sendGenericFDCanFrame(10, sizeof request, request, answer, 10));
    EXPECT_EQ(answer[0], 0x41);
    EXPECT_EQ(answer[2], 0x02);
    EXPECT_EQ(answer[3], 0x08);
    // Bytes 4 to 7 hold 0x72 ('r'), then 4 and 2, which matches the little-endian layout of drive
    // 10's 0x02040072 firmware version read earlier.
    EXPECT_EQ(answer[4], 'r');
    EXPECT_EQ(answer[6], 4);
    EXPECT_EQ(answer[7], 2);
}

}  // namespace
