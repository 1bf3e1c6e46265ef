// An answer that comes too late for its own exchange, or bytes trailing an answer,
// must not be read as the answer to the next request: the serial links drop whatever
// is waiting on the line before a request that waits for its answer, and an exchange
// after one that missed its answer first waits for that answer and drops it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/capture.hpp"
#include "support/serial_links.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

struct Leftover {
    const char* name;
    ksim::FaultKind kind;
    uint32_t value;
    bool firstAnswered;  // the exchange that carries the fault still succeeds
};

const Leftover kLeftovers[] = {
    {"late answer", ksim::FaultKind::Delay, 150, false},
    {"trailing bytes", ksim::FaultKind::Extra, 7, true},
};

bool exchange(qorvex::Bus& bus, Bytes frame, int answerLength, int timeoutMs) {
    frame.resize(frame.size() + 4);  // room for a trailer
    return bus.transmit(reinterpret_cast<char*>(frame.data()), static_cast<int>(frame.size() - 4),
                        true, timeoutMs, answerLength, false);
}

// Waits (bounded) until bytes are waiting on the pty's device side, without taking them.
bool bytesWaiting(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const bool ready = poll(&p, 1, 5000) == 1 && (p.revents & POLLIN);
    close(fd);
    return ready;
}

TEST(StaleAnswer, NextRequestGetsItsOwnAnswer) {
    for (const qtest::SerialLink& link : qtest::kSerialLinks) {
        for (const Leftover& left : kLeftovers) {
            SCOPED_TRACE(std::string(link.name) + ", " + left.name);
            ksim::Simulator sim;
            ksim::DriveConfig drive;
            drive.canId = 10;
            sim.addDrive(drive);
            ksim::PtyLink pty(sim, link.framing);
            auto bus = link.make(pty.slavePath());
            sim.addFault({ksim::Match::onCommand(ksim::CMD_GENERIC), left.kind, left.value, 1, 0});
            // The links' own failure lines are not what this test is about; test
            // failures are reported once the capture has ended.
            qtest::StdoutCapture out;

            // The running firmware's answer to the reset request: 4, 1, 0x13, 0, zeros.
            const Bytes resetRequest = {ksim::CMD_GENERIC, 2, 47, 10, 0, 0x13, 0x00};
            const bool first = exchange(*bus, resetRequest, 66, 50);
            // Let the late answer land before the next request goes out.
            const bool landed = left.firstAnswered || bytesWaiting(pty.slavePath());
            const bool second = exchange(*bus, {ksim::CMD_RATE, 2}, 6, 500);
            out.finish();

            EXPECT_EQ(first, left.firstAnswered);
            ASSERT_TRUE(landed);
            ASSERT_TRUE(second);
            EXPECT_EQ(bus->getBytesReceived(), 6);
            EXPECT_EQ(Bytes(bus->getRxBuffer(0), bus->getRxBuffer(2)), (Bytes{ksim::CMD_RATE, 1}));
            EXPECT_EQ(sim.rateMbps(), 2);
        }
    }
}

// The adapter answers in order and its link adds a few ms: an answer that leaves just
// after the host stopped waiting is still on its way when the next request is written,
// where the flush before it cannot reach it. The next exchange waits for it first.
TEST(StaleAnswer, AnswerStillOnItsWayIsNotTakenForTheNext) {
    for (const qtest::SerialLink& link : qtest::kSerialLinks) {
        for (const int latencyMs : {2, 8}) {
            SCOPED_TRACE(std::string(link.name) + ", latency " + std::to_string(latencyMs) + " ms");
            // On a busy machine the host may itself be held up past its deadline and then
            // find the late answer there, in time after all: the case is run again until
            // the answer really was late for the host.
            bool missed = false;
            for (int attempt = 0; attempt < 5 && !missed; ++attempt) {
                ksim::AdapterConfig config;
                config.latencyMin = config.latencyMax = std::chrono::milliseconds(latencyMs);
                ksim::Simulator sim(config);
                ksim::DriveConfig drive;
                drive.canId = 10;
                sim.addDrive(drive);
                ksim::PtyLink pty(sim, link.framing);
                auto bus = link.make(pty.slavePath());
                sim.addFault(*ksim::parseFault("cmd:generic/late:10"));
                qtest::StdoutCapture out;

                // The reset request with a 50 ms timeout: the adapter waits 47 ms for the
                // drive, and the answer leaves 10 ms after the host's deadline.
                Bytes resetRequest = {ksim::CMD_GENERIC, 2, 47, 10, 0, 0x13, 0x00, 0, 0, 0, 0};
                if (bus->exchange(reinterpret_cast<char*>(resetRequest.data()), 7, 50, 66, false,
                                  47))
                    continue;
                missed = true;
                Bytes rate = {ksim::CMD_RATE, 2, 0, 0, 0, 0};
                const bool second =
                    bus->exchange(reinterpret_cast<char*>(rate.data()), 2, 50, 6, true, 50);
                out.finish();

                ASSERT_TRUE(second);
                EXPECT_EQ(bus->getBytesReceived(), 6);
                EXPECT_EQ(Bytes(bus->getRxBuffer(0), bus->getRxBuffer(2)),
                          (Bytes{ksim::CMD_RATE, 1}));
                EXPECT_EQ(sim.rateMbps(), 2);
            }
            EXPECT_TRUE(missed) << "the answer was never late for the host";
        }
    }
}

}  // namespace
