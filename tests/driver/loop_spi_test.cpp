// The update loop on the SPI transport: the transmitter alone does every full-duplex
// transfer and decodes the answer it brings in, with a pause per drive sized to the
// CAN data rate. Runs against the simulated adapter's SPI side.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/spiDevice.hpp>

#include "sim/simulator.hpp"
#include "sim/spi_link.hpp"
#include "support/capture.hpp"
#include "support/loop_sim.hpp"

namespace {

using qorvex::Kestrix;
using qorvex::Tornel;
using qtest::logFail;
using qtest::logOk;

// The pause is a per-drive time for each rate, multiplied by the drive count. The per-drive times
// are 750, 450, 250 and 200 µs for 1, 2, 5 and 8 Mbps, so 3 drives at 5 Mbps gives 750 and 16
// drives at 1 Mbps gives 12000.
TEST(SpiPause, PerDrivePauseFollowsTheDataRate) {
    struct Row {
        qorvex::KestrixBaudrate_E rate;
        std::size_t drives;
        uint32_t pauseUs;
    };
    // Zero drives, and rate values outside the four listed rates, give no pause.
    const Row rows[] = {
        {qorvex::BAUD_1M, 1, 750},
        {qorvex::BAUD_2M, 1, 450},
        {qorvex::BAUD_5M, 1, 250},
        {qorvex::BAUD_8M, 1, 200},
        {qorvex::BAUD_5M, 3, 750},
        {qorvex::BAUD_1M, 16, 12000},
        {qorvex::BAUD_8M, 16, 3200},
        {qorvex::BAUD_2M, 0, 0},
        {static_cast<qorvex::KestrixBaudrate_E>(3), 4, 0},
        {static_cast<qorvex::KestrixBaudrate_E>(0), 1, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(qorvex::spiUpdatePauseUs(row.rate, row.drives), row.pauseUs)
            << static_cast<int>(row.rate) << " Mbps, " << row.drives << " drives";
    }
}

struct SpiLoop {
    SpiLoop()
        : link(std::make_shared<ksim::SpiLink>(sim)),
          bus(std::make_shared<SpiDevice>("/dev/spidev0.0", link)) {
        // Swallows whatever the Kestrix constructor prints.
        qtest::StdoutCapture quiet;
        kestrix = std::make_unique<Kestrix>(qorvex::BAUD_1M, true, bus);
    }
    // Destroys the adapter object first, while the bus, link and simulator it talks to still
    // exist.
    ~SpiLoop() { kestrix.reset(); }

    void listDrive(uint16_t canId, qorvex::TornelMode_E mode) {
        ksim::DriveConfig config;
        config.canId = canId;
        sim.addDrive(config);
        qtest::StdoutCapture quiet;
        // The drive is added, set to its mode and enabled before any begin(), because the register
        // path refuses while the loop runs.
        ASSERT_TRUE(kestrix->addTornel(canId));
        ASSERT_TRUE(kestrix->controlTornelMode(canId, mode));
        ASSERT_TRUE(kestrix->controlTornelEnable(canId, true));
    }

    // sim is declared first so that it is already constructed when link is built from it in the
    // initializer list.
    ksim::Simulator sim;
    std::shared_ptr<ksim::SpiLink> link;
    std::shared_ptr<SpiDevice> bus;
    std::unique_ptr<Kestrix> kestrix;
};

TEST(SpiLoopRun, TransmitterAloneMovesTargetsAndState) {
    SpiLoop s;
    s.listDrive(10, qorvex::POSITION_PID);
    s.listDrive(11, qorvex::VELOCITY_PID);
    s.listDrive(12, qorvex::IDLE);
    Tornel& pos = s.kestrix->getTornelFromList(10);
    Tornel& vel = s.kestrix->getTornelFromList(11);

    qtest::StdoutCapture capture;
    ASSERT_TRUE(s.kestrix->begin());
    EXPECT_TRUE(s.kestrix->transmitterThread.joinable());
    // On SPI, begin() starts no receiver thread; the transmitter reads each answer within its own
    // transfer.
    EXPECT_FALSE(s.kestrix->receiverThread.joinable());
    pos.setPositionTarget(0.5f);
    vel.setVelocityTarget(-1.5f);
    ASSERT_TRUE(qtest::eventually([&] {
        return pos.getState().position == 0.5f && pos.isPositionTargetReached() &&
               vel.getState().velocity == -1.5f && vel.isVelocityTargetReached();
    }));
    ASSERT_TRUE(s.kestrix->end());
    EXPECT_EQ(capture.finish(),
              logOk("Beginnig auto update loop mode") + logOk("Disabling successful at ID: 10") +
                  logOk("Disabling successful at ID: 11") +
                  logOk("Disabling successful at ID: 12") + logOk("Ending auto update loop mode"));

    // One transfer per cycle, each answered in place: every frame sent was answered.
    const auto frames = s.sim.requestsWithCommand(ksim::CMD_UPDATE);
    // Each transfer brings its answer in place, so the count of frames sent equals the count of
    // frames the simulator answered.
    EXPECT_EQ(s.kestrix->msgsSent.load(), frames.size());
    EXPECT_EQ(s.sim.updateCount(), frames.size());
    // Three listed drives give 1 + 3 * 36 = 109 bytes, and the IDLE drive counts toward that
    // length.
    for (const ksim::Bytes& frame : frames) ASSERT_EQ(frame.size(), 1u + 3 * 36);
    EXPECT_EQ(s.sim.registerValue<float>(10, ksim::reg::position), 0.5f);
    EXPECT_FALSE(s.sim.inUpdateLoop());
}

TEST(SpiLoopRun, AnswerThatIsNotAnUpdateIsSkippedAndTheLoopGoesOn) {
    SpiLoop s;
    s.listDrive(10, qorvex::VELOCITY_PID);
    std::atomic<uint32_t> decoded{0};
    // Counts how many answers were decoded for drive 10.
    s.kestrix->getTornelFromList(10).setResponseCallback([&] { ++decoded; });
    ksim::Fault fault{ksim::Match::onCommand(ksim::CMD_UPDATE), ksim::FaultKind::Corrupt};
    fault.value = 0;
    fault.skip = 3;  // the fourth answer starts with something else than 8
    s.sim.addFault(fault);

    qtest::StdoutCapture capture;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(
        s.sim.waitUntil([&] { return s.sim.updateCount() >= 10; }, std::chrono::seconds(30)));
    ASSERT_TRUE(s.kestrix->end());
    const std::string text = capture.finish();
    // The corrupted answer produces exactly one SPI line, and it does not stop the loop.
    EXPECT_EQ(qtest::countOf(text, "[SPI] Did not receive response from SPI device"), 1u) << text;
    EXPECT_EQ(qtest::countOf(text, "Update loop stopped"), 0u) << text;
    // The transmitter decodes in its own cycle: exactly the skipped answer is missing.
    EXPECT_EQ(decoded.load(), s.kestrix->msgsSent.load() - 1);
}

TEST(SpiLoopRun, SilentAdapterEndsInTheFatalErrorWithoutEndingTheProcess) {
    SpiLoop s;
    s.listDrive(10, qorvex::VELOCITY_PID);
    qtest::StdoutCapture capture;
    ASSERT_TRUE(s.kestrix->begin());
    ASSERT_TRUE(
        s.sim.waitUntil([&] { return s.sim.updateCount() >= 5; }, std::chrono::seconds(30)));
    s.sim.setSilent(true);
    // Once the adapter is silent, the transmitter sets its stop flag by itself, but update mode
    // remains.
    ASSERT_TRUE(qtest::eventually([&] { return s.kestrix->shouldStopTransmitter.load(); }));
    EXPECT_TRUE(s.kestrix->inUpdateMode());

    // The adapter answers again so that the END sent by end() is acknowledged.
    s.sim.setSilent(false);
    ASSERT_TRUE(s.kestrix->end());
    const std::string text = capture.finish();
    EXPECT_EQ(qtest::countOf(text, logFail("Update loop stopped: Fatal communication error!")), 1u)
        << text;
    // The sixth unanswered transfer in a row is the fatal one (it is not counted sent).
    EXPECT_EQ(qtest::countOf(text, "[SPI] Did not receive response from SPI device"), 6u) << text;
    const auto frames = s.sim.requestsWithCommand(ksim::CMD_UPDATE);
    // The fatal transfer was sent but not counted in msgsSent.
    EXPECT_EQ(frames.size(), s.kestrix->msgsSent.load() + 1u);
    // Six frames reached the simulator without being answered.
    EXPECT_EQ(s.sim.updateCount() + 6, frames.size());
    EXPECT_NE(text.find(logOk("Ending auto update loop mode")), std::string::npos) << text;
    EXPECT_FALSE(s.kestrix->inUpdateMode());
}

}  // namespace
