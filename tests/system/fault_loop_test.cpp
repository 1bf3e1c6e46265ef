// Each fault of the simulator on one update frame in the middle of a running update
// loop, on the USB and the UART link: the loop either goes on or stops itself with its
// one log line, end() returns promptly, and unless the adapter has gone the same
// adapter object runs a fresh loop afterwards (the late answer of the faulty frame is
// not taken for the answer to the end command).
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <string>

#include <qorvex/driver/kestrix.hpp>

#include "support/capture.hpp"
#include "support/loop_sim.hpp"

namespace {

using qtest::LinkKind;

struct LoopFault {
    const char* name;
    ksim::FaultKind kind;
    uint32_t value;
    // The receiver gets no usable answer in time. On UART any damage to an answer
    // fails the CRC check and counts so; on USB a damaged answer is read, skipped or
    // decoded as far as it is whole. Bytes left over behind an answer are dropped
    // before the next frame goes out, so they spoil nothing after it on either link.
    bool stopsOnUsb;
    bool stopsOnUart;
    bool adapterGone;  // nothing answers any more
    // The adapter restarted and forgot its drive list and rate: a fresh loop needs a
    // fresh start of the adapter object (the application's call), not just begin().
    bool adapterForgot = false;
};

// The delay is past the widened answer wait of LoopSim (1 s), not only the driver's 100 ms.
const LoopFault kFaults[] = {
    {"no_answer", ksim::FaultKind::NoAnswer, 0, true, true, false},
    {"late_answer", ksim::FaultKind::Delay, 1600, true, true, false},
    {"corrupt_byte", ksim::FaultKind::Corrupt, 0, false, true, false},
    {"short_answer", ksim::FaultKind::Truncate, 20, false, true, false},
    {"trailing_bytes", ksim::FaultKind::Extra, 9, false, false, false},
    {"garbage_before", ksim::FaultKind::Garbage, 5, false, true, false},
    {"adapter_reset", ksim::FaultKind::AdapterReset, 0, true, true, false, true},
    {"device_gone", ksim::FaultKind::Disconnect, 0, true, true, true},
};

struct Case {
    LinkKind link;
    LoopFault fault;
};

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (LinkKind link : {LinkKind::Usb, LinkKind::Uart})
        for (const LoopFault& f : kFaults) cases.push_back({link, f});
    return cases;
}

class LoopFaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(LoopFaultMatrix, LoopGoesOnOrStopsAndEndsCleanly) {
    const Case& c = GetParam();
    qtest::LoopSim s(c.link);
    s.listDrive(10);
    s.listDrive(11);
    constexpr unsigned kFaultyFrame = 20;
    s.sim.addFault({ksim::Match::onCommand(ksim::CMD_UPDATE), c.fault.kind, c.fault.value, 1,
                    kFaultyFrame - 1});

    // Answers decoded for drive 10 while the loop runs: a loop that goes on must go on
    // decoding, not run out of step with the answers on the line.
    std::atomic<unsigned> decoded{0};
    s.drive(10).setResponseCallback([&decoded] { ++decoded; });

    qtest::StdoutCapture capture;
    const bool begun = s.kestrix->begin();
    // Either the loop stops itself, or it carries on well past the faulty frame.
    const bool settled = begun && qtest::eventually([&] {
                             return s.kestrix->shouldStopTransmitter.load() ||
                                    s.kestrix->msgsSent.load() > kFaultyFrame + 50;
                         });
    const bool stopped = s.kestrix->shouldStopTransmitter.load();
    const unsigned decodedAfterFault = decoded.load();
    s.sim.clearFaults();
    const auto endStart = std::chrono::steady_clock::now();
    const bool endedAtOnce = s.kestrix->end();
    const auto endTook = std::chrono::steady_clock::now() - endStart;
    // An adapter still busy with the late answer cannot acknowledge the end command in
    // time; end() says so and stops the threads all the same, and a second end() once
    // the line is quiet finishes the job.
    const bool ended =
        endedAtOnce || (!c.fault.adapterGone && qtest::eventually([&] { return s.kestrix->end(); },
                                                                  std::chrono::seconds(10)));

    bool again = false, againEnded = false;
    if (!c.fault.adapterGone && !c.fault.adapterForgot) {
        again = s.kestrix->begin() && s.waitForUpdates(10, s.sim.updateCount());
        againEnded = s.kestrix->end();
    }
    const std::string text = capture.finish();
    SCOPED_TRACE(text);

    ASSERT_TRUE(begun);
    EXPECT_TRUE(settled);
    EXPECT_EQ(stopped, c.link == LinkKind::Usb ? c.fault.stopsOnUsb : c.fault.stopsOnUart);
    EXPECT_EQ(qtest::countOf(text, "Did not receive response from Kestrix!"), stopped ? 1u : 0u);
    if (!stopped) {
        EXPECT_GT(decodedAfterFault, kFaultyFrame + 25);
    }
    EXPECT_LT(endTook, std::chrono::seconds(5));
    EXPECT_FALSE(s.kestrix->transmitterThread.joinable());
    EXPECT_FALSE(s.kestrix->receiverThread.joinable());
    if (c.fault.adapterGone) {
        EXPECT_FALSE(ended);
        EXPECT_TRUE(s.kestrix->inUpdateMode());
    } else if (c.fault.adapterForgot) {
        EXPECT_TRUE(ended);
        EXPECT_FALSE(s.kestrix->inUpdateMode());
    } else {
        EXPECT_TRUE(ended);
        EXPECT_TRUE(again);
        EXPECT_TRUE(againEnded);
        EXPECT_FALSE(s.kestrix->inUpdateMode());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, LoopFaultMatrix, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return qtest::linkName(info.param.link) + "_" + info.param.fault.name;
                         });

}  // namespace
