// The SPI transport against the simulated adapter on its SPI side: commands answered
// after polling, full-duplex update transfers, and the link's faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <qorvex/transport/crc.hpp>
#include <qorvex/transport/spiDevice.hpp>

#include "sim/simulator.hpp"
#include "sim/spi_link.hpp"
#include "support/capture.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

struct SpiOnSimulator : ::testing::Test {
    ksim::Simulator sim;
    std::shared_ptr<ksim::SpiLink> link = std::make_shared<ksim::SpiLink>(sim);
    SpiDevice spi{"/dev/spidev0.0", link};

    Bytes rx(int count) {
        auto* p = reinterpret_cast<unsigned char*>(spi.getRxBuffer(0));
        return Bytes(p, p + count);
    }
    // Sends a command and waits for its answer.
    bool command(Bytes frame, int answerLength, int timeoutMs = 100) {
        frame.resize(frame.size() + 4);
        return spi.transmit(reinterpret_cast<char*>(frame.data()),
                            static_cast<int>(frame.size() - 4), true, timeoutMs, answerLength,
                            true);
    }
    // The same the way the driver does it: after a missed answer, the next exchange
    // first waits for it and drops it.
    bool exchange(Bytes frame, int answerLength, int timeoutMs, int answerWithinMs) {
        frame.resize(frame.size() + 4);
        return spi.exchange(reinterpret_cast<char*>(frame.data()),
                            static_cast<int>(frame.size() - 4), timeoutMs, answerLength, true,
                            answerWithinMs);
    }
    void startLoopWith(uint16_t canId) {
        ksim::DriveConfig drive;
        drive.canId = canId;
        sim.addDrive(drive);
        ASSERT_TRUE(command({ksim::CMD_ADD, static_cast<unsigned char>(canId), 0}, 2));
        ASSERT_TRUE(command({ksim::CMD_BEGIN, 0}, 2));
        ASSERT_TRUE(sim.inUpdateLoop());
    }
};

TEST_F(SpiOnSimulator, HostSettingsReachTheLink) {
    EXPECT_EQ(link->mode(), 0);
    EXPECT_EQ(link->bitsPerWord(), 8);
    EXPECT_EQ(link->speedHz(), 20000000u);
    EXPECT_EQ(link->transfers(), 0u);
}

TEST_F(SpiOnSimulator, CommandsAreAnsweredAfterPolling) {
    ASSERT_TRUE(command({ksim::CMD_RESET, 0}, 2));
    EXPECT_EQ(spi.getBytesReceived(), 2);
    EXPECT_EQ(rx(2), (Bytes{ksim::CMD_RESET, 1}));

    // The adapter restarts before it takes the next command.
    ASSERT_TRUE(sim.waitUntil([&] { return !sim.restarting(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(command({ksim::CMD_RATE, 5}, 6));
    const ksim::Version v = sim.firmwareVersion();
    EXPECT_EQ(rx(6), (Bytes{ksim::CMD_RATE, 1, v.tag, v.revision, v.minor, v.major}));
    EXPECT_EQ(sim.rateMbps(), 5);
    EXPECT_EQ(sim.requestCount(), 2u);
}

TEST_F(SpiOnSimulator, IdleAdapterClocksOutZeros) {
    qtest::StdoutCapture out;
    EXPECT_FALSE(spi.receive(2, 2, true));
    EXPECT_EQ(out.finish(), "[SPI] Did not receive response from SPI device\n");
    EXPECT_EQ(link->transfers(), 5u);
    EXPECT_EQ(sim.requestCount(), 0u);
}

TEST_F(SpiOnSimulator, RequestWithABadTrailerIsDropped) {
    unsigned char frame[6] = {ksim::CMD_RESET, 0};
    Crc().addCrcToBuf(reinterpret_cast<char*>(frame), 2);
    frame[5] ^= 0x80;
    unsigned char in[6] = {};
    spi_ioc_transfer tr{};
    tr.tx_buf = reinterpret_cast<uintptr_t>(frame);
    tr.rx_buf = reinterpret_cast<uintptr_t>(in);
    tr.len = sizeof frame;
    ASSERT_EQ(link->request(SPI_IOC_MESSAGE(1), &tr), 6);
    EXPECT_EQ(link->droppedBytes(), 6u);
    EXPECT_FALSE(spi.receive(2, 2, false));
    EXPECT_EQ(sim.requestCount(), 0u);
    ASSERT_TRUE(command({ksim::CMD_RESET, 0}, 2));  // and the link is back in step
}

TEST_F(SpiOnSimulator, UpdateFrameIsAnsweredInTheSameTransfer) {
    startLoopWith(12);
    std::vector<char> update(1 + 36 + 4, 0);
    update[0] = ksim::CMD_UPDATE;
    const auto before = link->transfers();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(spi.transfer(update.data(), 37, 37)) << cycle;
        EXPECT_EQ(spi.getBytesReceived(), 37);
        EXPECT_EQ(*spi.getRxBuffer(0), ksim::CMD_UPDATE);
    }
    EXPECT_EQ(link->transfers() - before, 3u);
    EXPECT_EQ(sim.updateCount(), 3u);
}

TEST_F(SpiOnSimulator, LateAnswerIsWaitedForOrDroppedBeforeTheNextRequest) {
    // 100 ms: far beyond what the host's few polls of a 2 ms wait can span, even when
    // the machine is busy.
    sim.addFault({ksim::Match::onCommand(ksim::CMD_ADD), ksim::FaultKind::Delay, 100, 2, 0});
    ASSERT_TRUE(command({ksim::CMD_ADD, 10, 0}, 2, 500));
    EXPECT_GT(link->transfers(), 3u);  // several empty polls before the answer began

    // Given up on before its answer is due: the adapter still sends it, before anything
    // else, and the next exchange clocks it in and drops it before its own request.
    qtest::StdoutCapture out;
    EXPECT_FALSE(exchange({ksim::CMD_ADD, 11, 0}, 2, 2, 100));
    EXPECT_EQ(out.finish(), "[SPI] Did not receive response from SPI device\n");
    ASSERT_TRUE(exchange({ksim::CMD_RATE, 2}, 6, 50, 50));
    EXPECT_EQ(rx(2), (Bytes{ksim::CMD_RATE, 1}));
    EXPECT_EQ(sim.rateMbps(), 2);
    EXPECT_EQ(sim.updateList(), (std::vector<uint16_t>{10, 11}));
}

TEST_F(SpiOnSimulator, WireFaultsShowAsTheTransportsFailures) {
    sim.addFault({ksim::Match::onCommand(ksim::CMD_RESET), ksim::FaultKind::Corrupt, 1, 1, 0});
    {
        qtest::StdoutCapture out;
        EXPECT_FALSE(command({ksim::CMD_RESET, 0}, 2));
        EXPECT_EQ(out.finish(), "[SPI] ERROR CRC!\n");
    }
    // The reset went through all the same; the adapter restarts before it takes the next.
    ASSERT_TRUE(sim.waitUntil([&] { return !sim.restarting(); }, std::chrono::seconds(5)));
    startLoopWith(12);
    sim.addFault({ksim::Match::onCommand(ksim::CMD_UPDATE), ksim::FaultKind::NoAnswer, 0, 1, 0});
    std::vector<char> update(41, 0);
    update[0] = ksim::CMD_UPDATE;
    {
        qtest::StdoutCapture out;
        EXPECT_FALSE(spi.transfer(update.data(), 37, 37));
        EXPECT_EQ(out.finish(), "[SPI] Did not receive response from SPI device\n");
    }
    EXPECT_TRUE(spi.transfer(update.data(), 37, 37));
}

TEST_F(SpiOnSimulator, VanishedDeviceIsALowLevelError) {
    sim.addFault({ksim::Match::onCommand(ksim::CMD_RATE), ksim::FaultKind::Disconnect, 0, 1, 0});
    qtest::StdoutCapture out;
    try {
        command({ksim::CMD_RATE, 1}, 6);
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "[SPI] low level error!");
    }
    EXPECT_EQ(out.finish(), "[SPI] low level error! Returned (" + std::to_string(ESHUTDOWN) + ") " +
                                std::strerror(ESHUTDOWN) + "\n");
    EXPECT_FALSE(link->connected());
}

}  // namespace
