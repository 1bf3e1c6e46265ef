// The simulator served on a real pseudo-terminal, talked to by a plain raw host.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/plain_host.hpp"

using ksim::Bytes;
using namespace std::chrono_literals;

namespace {

// Members are built in declaration order, so the link is made on an already constructed simulator
// and the host then opens the link's slave side. Destruction runs in reverse, so the host closes
// first.
struct Bench {
    explicit Bench(ksim::Framing framing = ksim::Framing::Bare)
        : link(sim, framing), host(link.slavePath()) {}
    ksim::Simulator sim;
    ksim::PtyLink link;
    qtest::SimHost host;
};

// Only the id is set; every other drive setting keeps its default.
ksim::DriveConfig drive(uint16_t id) {
    ksim::DriveConfig d;
    d.canId = id;
    return d;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// After input the adapter had to drop, it listens again once the line was idle; the
// host retries a few times, as a host resynchronising would.
Bytes exchangeUntilAnswered(qtest::SimHost& host, const Bytes& request, size_t count) {
    // Up to 50 tries of 100 ms each, about 5 s in all. An answer shorter than count counts as a
    // miss, and an empty result means no try succeeded.
    for (int i = 0; i < 50; ++i) {
        Bytes a = host.exchange(request, count, 100ms);
        if (a.size() == count) return a;
    }
    return {};
}

}  // namespace

TEST(SimPty, BareRequestsAndAnswers) {
    Bench b;
    b.sim.addDrive(drive(10));
    struct Row {
        Bytes request;
        Bytes answer;
    };
    // The ping answer is 33 bytes, with the one drive at the current rate listed from byte 1 as id
    // 10 low byte first.
    Bytes pingAnswer(33, 0);
    pingAnswer[0] = 1;
    pingAnswer[1] = 10;
    const std::vector<Row> rows = {
        {{2, 1}, {2, 1, 'r', 0, 3, 2}},
        {{1, 0}, pingAnswer},
        {{3, 10, 0}, {3, 1}},
        {{6, 0}, {6, 1}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(b.host.exchange(row.request, row.answer.size()), row.answer);
    // An update frame sized by the one listed drive.
    Bytes update(37, 0);
    update[0] = 8;
    update[1] = 10;
    update[3] = 0x05;
    Bytes a = b.host.exchange(update, 37);
    ASSERT_EQ(a.size(), 37u);
    EXPECT_EQ(a[0], 8);
    EXPECT_EQ(a[1], 10);
    EXPECT_EQ(a[4], 0xA0);
    EXPECT_EQ(b.host.exchange({7, 0}, 2), (Bytes{7, 1}));
    EXPECT_EQ(b.host.exchange({9, 0}, 2), (Bytes{9, 1}));
    // The four rows plus the update, end and reset requests: each exchange counts as one request.
    EXPECT_EQ(b.sim.requestCount(), rows.size() + 3);
}

TEST(SimPty, RequestsSplitOrJoinedOnTheWire) {
    Bench b;
    b.sim.addDrive(drive(10));
    // A generic read: a 5-byte header with length 6, then 6 data bytes, 11 bytes in all.
    const Bytes read = {4, 6, 7, 10, 0, 0x41, 0, 0x05, 0x08, 0, 0};
    // The first half alone is not answered; the rest completes it.
    ASSERT_TRUE(b.host.send(Bytes(read.begin(), read.begin() + 4)));
    EXPECT_TRUE(b.host.silentFor(30ms));
    Bytes a = b.host.exchange(Bytes(read.begin() + 4, read.end()), 66);
    ASSERT_EQ(a.size(), 66u);
    EXPECT_EQ(a[1], 1);
    // Three requests in one write get three answers, in order.
    Bytes joined = concat({{3, 10, 0}, {2, 1}, read});
    Bytes all = b.host.exchange(joined, 2 + 6 + 66);
    ASSERT_EQ(all.size(), 74u);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 2), (Bytes{3, 1}));
    EXPECT_EQ(all[2], 2);
    EXPECT_EQ(all[8], 4);
    EXPECT_TRUE(b.host.silentFor(20ms)) << "nothing more than the three answers";
}

TEST(SimPty, ShortUpdateFrameIsTakenOnceTheLineIsQuiet) {
    for (ksim::Framing framing : {ksim::Framing::Bare, ksim::Framing::Crc}) {
        Bench b(framing);
        auto frame = [&](Bytes f) { return framing == ksim::Framing::Crc ? qtest::withCrc(f) : f; };
        // In CRC framing every frame and answer carries a 4-byte trailer.
        const size_t trailer = framing == ksim::Framing::Crc ? 4 : 0;
        b.sim.addDrive(drive(10));
        // The adapter lists 10 and 11; the host's update frame carries drive 10 only.
        ASSERT_EQ(b.host.exchange(frame({3, 10, 0}), 2 + trailer).size(), 2 + trailer);
        ASSERT_EQ(b.host.exchange(frame({3, 11, 0}), 2 + trailer).size(), 2 + trailer);
        ASSERT_EQ(b.host.exchange(frame({6, 0}), 2 + trailer).size(), 2 + trailer);
        // 37 bytes is the size for one listed drive, short of the two-drive size. The link takes
        // it only after the line stays idle.
        Bytes update(37, 0);
        update[0] = 8;
        update[1] = 10;
        update[3] = 0x05;
        Bytes a = b.host.exchange(frame(update), 37 + trailer);
        ASSERT_EQ(a.size(), 37 + trailer);
        EXPECT_EQ(a[1], 10);
        EXPECT_EQ(a[4], 0xA0);
    }
}

TEST(SimPty, UnknownInputIsDroppedAndTheLineRecovers) {
    Bench b;
    ASSERT_TRUE(b.host.send({0x77, 0x01, 0x02, 0x03}));
    // Blocks until the link has counted all four unknown bytes as dropped, so the retry below
    // starts after the drop.
    ASSERT_TRUE(b.sim.waitUntil([&] { return b.link.droppedBytes() >= 4; }, 5000ms));
    EXPECT_EQ(exchangeUntilAnswered(b.host, {9, 0}, 2), (Bytes{9, 1}));
    EXPECT_EQ(b.sim.requestsWithCommand(9).size(), 1u)
        << "the dropped bytes never became a request";
}

// The header announces 6 data bytes that never come. The link drops the three bytes after a
// timeout, so the reset that follows is the only request counted.
TEST(SimPty, IncompleteRequestIsDroppedAfterAWhile) {
    Bench b;
    ASSERT_TRUE(b.host.send({4, 6, 7}));
    ASSERT_TRUE(b.sim.waitUntil([&] { return b.link.droppedBytes() >= 3; }, 5000ms));
    EXPECT_EQ(b.host.exchange({9, 0}, 2), (Bytes{9, 1}));
    EXPECT_EQ(b.sim.requestCount(), 1u);
}

TEST(SimPty, CrcFramingBothWays) {
    Bench b(ksim::Framing::Crc);
    // The UART host greets with 0x55 0x55 once; the adapter ignores it.
    Bytes first = concat({{0x55, 0x55}, qtest::withCrc({2, 5})});
    Bytes a = b.host.exchange(first, 10);
    EXPECT_EQ(a, qtest::withCrc({2, 1, 'r', 0, 3, 2}));
    EXPECT_EQ(b.sim.rateMbps(), 5);

    // A request with a bad trailer is dropped without an answer.
    Bytes bad = qtest::withCrc({2, 8});
    // Flipping one trailer bit makes the CRC check fail, so the rate request never reaches the
    // simulator.
    bad.back() ^= 0x01;
    ASSERT_TRUE(b.host.send(bad));
    EXPECT_TRUE(b.host.silentFor(50ms));
    EXPECT_EQ(b.sim.rateMbps(), 5);
    EXPECT_EQ(exchangeUntilAnswered(b.host, qtest::withCrc({3, 10, 0}), 6), qtest::withCrc({3, 1}));

    // A corrupted answer byte shows only in the trailer check.
    ksim::Fault f;
    f.match = ksim::Match::onCommand(ksim::CMD_RATE);
    f.kind = ksim::FaultKind::Corrupt;
    f.value = 2;
    b.sim.addFault(f);
    Bytes corrupted = b.host.exchange(qtest::withCrc({2, 1}), 10);
    ASSERT_EQ(corrupted.size(), 10u);
    EXPECT_NE(ksim::crc32Mpeg2(corrupted.data(), 6),
              uint32_t(corrupted[6] | corrupted[7] << 8 | corrupted[8] << 16 |
                       uint32_t(corrupted[9]) << 24));
}

TEST(SimPty, DelayedAnswerComesLater) {
    Bench b;
    ksim::Fault f;
    f.match = ksim::Match::onCommand(ksim::CMD_ADD);
    f.kind = ksim::FaultKind::Delay;
    // Holds the add answer back by 150 ms, so the exchange cannot finish sooner.
    f.value = 150;
    b.sim.addFault(f);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.host.exchange({3, 10, 0}, 2), (Bytes{3, 1}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // The generic frame to a missing drive is answered 4, 0 once its wait byte ran out.
    b.sim.setMissingDrive(ksim::MissingDrive::FailAfterWait);
    const auto start2 = std::chrono::steady_clock::now();
    // Drive 99 does not exist and the wait byte is 40. The 2000 ms timeout leaves room for that
    // delay.
    EXPECT_EQ(b.host.exchange({4, 2, 40, 99, 0, 0x13, 0}, 2, 2000ms), (Bytes{4, 0}));
    EXPECT_GE(std::chrono::steady_clock::now() - start2, 40ms);
}

TEST(SimPty, DisconnectGivesTheHostEio) {
    Bench b;
    ASSERT_EQ(b.host.exchange({9, 0}, 2), (Bytes{9, 1}));
    // Once the link is disconnected, a host write fails with EIO and reads return no data.
    b.link.disconnect();
    EXPECT_FALSE(b.link.connected());
    EXPECT_FALSE(b.host.send({9, 0}));
    EXPECT_EQ(b.host.lastErrno(), EIO);
    EXPECT_TRUE(b.host.receive(1, 1000ms).empty());
    EXPECT_LE(b.host.lastRead(), 0) << "reads see the hang-up, not data";
}

TEST(SimPty, DisconnectFaultClosesTheLinkInsteadOfAnswering) {
    Bench b;
    // Only the ping carries the fault, so the reset before it is still answered normally.
    b.sim.addFault(*ksim::parseFault("cmd:ping/disconnect"));
    EXPECT_EQ(b.host.exchange({9, 0}, 2), (Bytes{9, 1}));
    // The reset restarts the adapter. Waiting until it is back keeps the ping from being ignored
    // as restart-time input instead of triggering the fault.
    ASSERT_TRUE(b.sim.waitUntil([&] { return !b.sim.restarting(); }, 5000ms));
    ASSERT_TRUE(b.host.send({1, 0}));
    ASSERT_TRUE(b.sim.waitUntil([&] { return !b.link.connected(); }, 5000ms));
    EXPECT_TRUE(b.host.receive(33, 1000ms).empty());
    EXPECT_FALSE(b.host.send({9, 0}));
    EXPECT_EQ(b.host.lastErrno(), EIO);
}
