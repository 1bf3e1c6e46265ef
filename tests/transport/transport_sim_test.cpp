// USB and UART transports against the simulated adapter on its pty: whole command
// exchanges, as the driver makes them, with the link framing of each transport.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/capture.hpp"
#include "support/serial_links.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Sends one command with wait and verbose on. The vector gets four extra bytes as room for a
// trailer, while the length passed excludes them. answerLength is the expected answer size without
// a trailer.
bool command(qorvex::Bus& bus, Bytes frame, int answerLength, int timeoutMs = 200) {
    frame.resize(frame.size() + 4);  // room for a trailer
    return bus.transmit(reinterpret_cast<char*>(frame.data()), static_cast<int>(frame.size() - 4),
                        true, timeoutMs, answerLength, true);
}

TEST(TransportOnSimulator, CommandsGetTheirAnswersOnEachLink) {
    // Every link in kSerialLinks gets its own simulator and pty, so no state carries over between
    // links.
    for (const qtest::SerialLink& c : qtest::kSerialLinks) {
        SCOPED_TRACE(c.name);
        ksim::Simulator sim;
        ksim::PtyLink link(sim, c.framing);
        auto bus = c.make(link.slavePath());
        ASSERT_TRUE(command(*bus, {ksim::CMD_RESET, 0}, 2));
        EXPECT_EQ(bus->getBytesReceived(), 2);
        // The reset answer echoes the command byte followed by 1.
        EXPECT_EQ(Bytes(bus->getRxBuffer(0), bus->getRxBuffer(2)), (Bytes{ksim::CMD_RESET, 1}));
        // The adapter restarts before it takes the next command.
        ASSERT_TRUE(sim.waitUntil([&] { return !sim.restarting(); }, std::chrono::seconds(5)));
        ASSERT_TRUE(command(*bus, {ksim::CMD_RATE, 8}, 6));
        EXPECT_EQ(sim.rateMbps(), 8);
        // Both commands reached the simulator, one request each.
        EXPECT_EQ(sim.requestCount(), 2u);
    }
}

TEST(TransportOnSimulator, UnpluggedAdapterEndsTheWaitAndFailsTheWrite) {
    for (const qtest::SerialLink& c : qtest::kSerialLinks) {
        SCOPED_TRACE(c.name);
        ksim::Simulator sim;
        ksim::PtyLink link(sim, c.framing);
        auto bus = c.make(link.slavePath());
        // Disconnects the adapter when the rate command comes.
        sim.addFault(
            {ksim::Match::onCommand(ksim::CMD_RATE), ksim::FaultKind::Disconnect, 0, 1, 0});
        qtest::StdoutCapture out;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(command(*bus, {ksim::CMD_RATE, 2}, 6, 60000));
        // The 60 s budget must be ended by the disconnect, not run out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // After the disconnect, the next command fails at its write, which prints the "Writing to"
        // line checked below.
        EXPECT_FALSE(command(*bus, {ksim::CMD_RESET, 0}, 2));
        const std::string text = out.finish();
        EXPECT_NE(text.find("Writing to"), std::string::npos) << text;
    }
}

}  // namespace
