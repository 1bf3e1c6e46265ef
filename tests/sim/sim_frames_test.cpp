// The simulator's adapter commands and register frames as bytes in, bytes out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/simulator.hpp"

using ksim::Bytes;

namespace {

// Adds drive 10 at 8 Mbps and drive 300 at 1 Mbps, and gives drive 300 an explicit firmware
// version. The ping rows rely on the two rates differing: only the drive whose rate matches the
// adapter's current rate is listed. Returning the simulator allows chaining, but every caller here
// ignores it.
ksim::Simulator& twoDrives(ksim::Simulator& sim) {
    ksim::DriveConfig a;
    a.canId = 10;
    a.rateMbps = 8;
    sim.addDrive(a);
    ksim::DriveConfig b;
    b.canId = 300;
    b.rateMbps = 1;
    b.firmwareVersion = ksim::makeVersion(2, 5, 1);
    sim.addDrive(b);
    return sim;
}

// Builds a generic command frame: a 5-byte header, then the data. The header holds the command,
// the data length, the wait byte and the id low byte then high byte. For example, id 300 gives
// f[3] = 0x2C and f[4] = 0x01. The length is a single byte, so it is only meaningful for data up
// to 255 bytes.
Bytes generic(uint16_t id, const Bytes& data, uint8_t wait = 7) {
    Bytes f(5 + data.size());
    f[0] = ksim::CMD_GENERIC;
    f[1] = uint8_t(data.size());
    f[2] = wait;
    f[3] = uint8_t(id);
    f[4] = uint8_t(id >> 8);
    std::copy(data.begin(), data.end(), f.begin() + 5);
    return f;
}

// Ping answers are 33 bytes and generic answers 66, all zero after their head. Rows therefore list
// only the meaningful leading bytes and let this fill the rest with zeros.
Bytes padded(Bytes head, size_t size) {
    head.resize(size, 0);
    return head;
}

}  // namespace

// Each row is the request, an optional list of earlier requests that set state, and the exact
// answer bytes. The rate rows show that 8 and 5 are accepted with second byte 1, while 3 is
// refused with 0, and the rest of the answer is the same either way. A ping at the default rate
// lists drive 300 as 0x2C 0x01, and one at 2 Mbps lists no drive.
TEST(SimFrames, AdapterCommandsAnswerAsTheHostExpects) {
    struct Row {
        const char* name;
        std::vector<Bytes> before;  // requests sent first, answers ignored
        Bytes request;
        Bytes answer;
    };
    const Bytes version = {'r', 0, 3, 2};
    std::vector<Row> rows = {
        {"reset", {}, {9, 0}, {9, 1}},
        {"rate 8", {}, {2, 8}, {2, 1, 'r', 0, 3, 2}},
        {"rate 5", {}, {2, 5}, {2, 1, 'r', 0, 3, 2}},
        {"rate 3 refused", {}, {2, 3}, {2, 0, 'r', 0, 3, 2}},
        {"ping at 1M lists the 1M drive", {}, {1, 0}, padded({1, 0x2C, 0x01}, 33)},
        {"ping at 8M lists the 8M drive", {{2, 8}}, {1, 0}, padded({1, 10, 0}, 33)},
        {"ping at 2M lists nobody", {{2, 2}}, {1, 0}, padded({1}, 33)},
        {"drive add", {}, {3, 10, 0}, {3, 1}},
        {"begin", {}, {6, 0}, {6, 1}},
        {"end", {}, {7, 0}, {7, 1}},
        {"register read at the drive's rate",
         {},
         generic(300, {0x41, 0, 0x02, 0x08, 0, 0, 0, 0, 0x04, 0x00, 0}),
         padded({4, 1, 0x41, 0, 0x02, 0x08, 'r', 1, 5, 2, 0x04, 0x00, 0}, 66)},
        {"register read of a size-0 id keeps its two id bytes",
         {},
         generic(300, {0x41, 0, 0x86, 0x00, 0x05, 0x08, 0, 0}),
         padded({4, 1, 0x41, 0, 0x86, 0x00, 0x05, 0x08, 0, 0}, 66)},
        {"write answered with the frame",
         {},
         generic(300, {0x40, 0, 0x42, 0x01, 39, 0}),
         padded({4, 1, 0x40, 0, 0x42, 0x01, 39, 0}, 66)},
        {"reset request answered by the firmware",
         {},
         generic(300, {0x13, 0}),
         padded({4, 1, 0x13, 0}, 66)},
        {"frame to a drive at another rate",
         {{2, 8}},
         generic(300, {0x41, 0, 0x05, 0x08, 0, 0}),
         {4, 0}},
        {"frame to nobody", {}, generic(77, {0x41, 0, 0x05, 0x08, 0, 0}), {4, 0}},
        {"unknown frame id is ignored by the firmware", {}, generic(300, {0x77, 1, 2}), {4, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh simulator per row, so a rate change or drive-add in one row cannot leak into the
        // next.
        ksim::Simulator sim;
        twoDrives(sim);
        // Their answers are dropped; only the state they leave, such as the adapter rate, matters
        // to the request under test.
        for (const Bytes& b : row.before) sim.handle(b);
        EXPECT_EQ(sim.handle(row.request).bytes, row.answer);
    }
}

// A restarting adapter misses what comes in before it is back: from its acknowledgement
// leaving (or the restart fault) until kRestartTime later.
TEST(SimFrames, RequestsDuringARestartAreIgnored) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    struct Row {
        const char* name;
        Bytes restart;   // the request that restarts the adapter
        bool withFault;  // ... through the adapter-reset fault
        Bytes acknowledgement;
    };
    const Row rows[] = {
        {"reset command", {9, 0}, false, {9, 1}},
        {"adapter-reset fault", {1, 0}, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ksim::Simulator sim;
        // This fault makes a ping restart the adapter instead of answering it, which is why that
        // row's acknowledgement is empty.
        if (row.withFault) sim.addFault(*ksim::parseFault("cmd:ping/adapter-reset"));
        // An explicit start time makes the restart window exact instead of depending on the wall
        // clock.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(sim.handle(row.restart.data(), row.restart.size(), t0).bytes,
                  row.acknowledgement);
        // The window has not started yet: it opens only when answerLeft reports the
        // acknowledgement gone.
        EXPECT_TRUE(sim.restarting()) << "until the acknowledgement has left";
        // The answer leaves at t0 + 1 ms, so requests are ignored until t0 + 1 ms + kRestartTime.
        sim.answerLeft(t0 + milliseconds(1));
        const Bytes rate5 = {2, 5};
        // One microsecond before the window ends, the rate request gets no answer at all.
        EXPECT_TRUE(
            sim.handle(rate5.data(), 2, t0 + milliseconds(1) + ksim::kRestartTime - microseconds(1))
                .bytes.empty());
        EXPECT_EQ(sim.rateMbps(), 1) << "the ignored request did nothing";
        // Exactly at the end of the window the request is served, so the boundary belongs to the
        // running adapter.
        EXPECT_EQ(sim.handle(rate5.data(), 2, t0 + milliseconds(1) + ksim::kRestartTime).bytes,
                  (Bytes{2, 1, 'r', 0, 3, 2}));
        EXPECT_EQ(sim.rateMbps(), 5);

        // The log keeps the ignored request as its own record, giving 3 records. requestCount and
        // requestsWithCommand leave it out: 2 requests, and only one rate request.
        const std::vector<ksim::RequestRecord> records = sim.requests();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].at, t0);
        EXPECT_EQ(records[0].answeredAt, t0 + milliseconds(1));
        EXPECT_TRUE(records[1].ignored);
        EXPECT_FALSE(records[2].ignored);
        EXPECT_EQ(sim.requestCount(), 2u);
        EXPECT_EQ(sim.requestsWithCommand(2).size(), 1u);
    }
}

TEST(SimFrames, LinkLatencyIsDrawnForEveryAnswerWithinItsRange) {
    ksim::AdapterConfig config;
    config.latencyMin = std::chrono::milliseconds(2);
    config.latencyMax = std::chrono::milliseconds(8);
    ksim::Simulator sim(config);
    // Starting at the extreme opposite values lets the first draw set both bounds.
    auto low = std::chrono::microseconds::max(), high = std::chrono::microseconds::min();
    // 200 draws are enough for the 3 ms spread check to fail if the delay were fixed or drawn only
    // once.
    for (int i = 0; i < 200; ++i) {
        const ksim::Reply r = sim.handle(Bytes{2, 1});
        low = std::min(low, r.delay);
        high = std::max(high, r.delay);
    }
    EXPECT_GE(low, config.latencyMin);
    EXPECT_LE(high, config.latencyMax);
    EXPECT_GT(high - low, std::chrono::milliseconds(3)) << "drawn anew each time";
    // Nothing to send, nothing to hold back.
    sim.addFault(*ksim::parseFault("any/noanswer"));
    EXPECT_EQ(sim.handle(Bytes{2, 1}).delay.count(), 0);
}

TEST(SimFrames, MissingDriveAnswerFollowsThePolicy) {
    // Drive 77 is never added, and the wait byte 47 makes the FailAfterWait delay easy to tell
    // apart.
    const Bytes request = generic(77, {0x41, 0, 0x05, 0x08, 0, 0}, 47);
    ksim::Simulator sim;
    ksim::Reply r = sim.handle(request);
    EXPECT_EQ(r.bytes, (Bytes{4, 0}));
    EXPECT_EQ(r.delay.count(), 0) << "at once by default";
    // Same failure bytes as the default, but now delayed by the request's wait byte in
    // milliseconds.
    sim.setMissingDrive(ksim::MissingDrive::FailAfterWait);
    r = sim.handle(request);
    EXPECT_EQ(r.bytes, (Bytes{4, 0}));
    EXPECT_EQ(r.delay, std::chrono::milliseconds(47));  // once the wait byte has run out
    // Silent sends nothing back at all.
    sim.setMissingDrive(ksim::MissingDrive::Silent);
    EXPECT_TRUE(sim.handle(request).bytes.empty());
}

TEST(SimFrames, FrameSizesFollowTheCommandStructure) {
    ksim::Simulator sim;
    struct Row {
        const char* name;
        Bytes head;
        ksim::FrameSize::Status status;
        size_t length;
    };
    using S = ksim::FrameSize::Status;
    // The length is checked only for Complete rows. The rate row carries trailing bytes 9 and 0,
    // yet sizes to 2, so only the first request is measured. A generic frame is 5 header bytes
    // plus its length byte, so 2 data bytes give 7. A length byte of 65 is rejected before any
    // more input arrives. Command 8 is invalid until the update loop has begun.
    const std::vector<Row> rows = {
        {"empty", {}, S::NeedMore, 0},
        {"ping", {1, 0}, S::Complete, 2},
        {"ping, one byte so far", {1}, S::NeedMore, 0},
        {"rate", {2, 8, 9, 0}, S::Complete, 2},
        {"add", {3, 10}, S::NeedMore, 0},
        {"add complete", {3, 10, 0}, S::Complete, 3},
        {"generic, length unknown yet", {4}, S::NeedMore, 0},
        {"generic of 2 data bytes", {4, 2, 7, 10, 0, 0x13, 0}, S::Complete, 7},
        {"generic still arriving", {4, 2, 7, 10, 0, 0x13}, S::NeedMore, 0},
        {"generic claiming 65 bytes", {4, 65}, S::Invalid, 0},
        {"begin", {6, 0}, S::Complete, 2},
        {"end", {7, 0}, S::Complete, 2},
        {"reset", {9, 0}, S::Complete, 2},
        {"update outside the loop", {8}, S::Invalid, 0},
        {"unused id 5", {5, 0}, S::Invalid, 0},
        {"greeting byte", {0x55, 0x55}, S::Invalid, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ksim::FrameSize fs = sim.frameSize(row.head.data(), row.head.size());
        EXPECT_EQ(fs.status, row.status);
        if (row.status == S::Complete) {
            EXPECT_EQ(fs.length, row.length);
        }
    }
    // In the loop an update frame is sized by the adapter's list.
    sim.handle(Bytes{3, 10, 0});
    sim.handle(Bytes{3, 11, 0});
    sim.handle(Bytes{6, 0});
    Bytes update(73, 0);
    update[0] = 8;
    // With two ids listed the update frame is 73 bytes, so 72 bytes is still NeedMore.
    ksim::FrameSize fs = sim.frameSize(update.data(), 72);
    EXPECT_EQ(fs.status, S::NeedMore);
    fs = sim.frameSize(update.data(), 73);
    EXPECT_EQ(fs.status, S::Complete);
    EXPECT_EQ(fs.length, 73u);
}

TEST(SimFrames, DriveAddKeepsOneEntryPerIdAndAtMostSixteen) {
    ksim::Simulator sim;
    // Ids 1 to 16 fill the list, and each is acknowledged with 3 and 1.
    for (uint16_t id = 1; id <= 16; ++id)
        EXPECT_EQ(sim.handle(Bytes{3, uint8_t(id), 0}).bytes, (Bytes{3, 1}));
    // A repeated id is acknowledged again but takes no new slot. The seventeenth id is refused and
    // the list stays at 16.
    EXPECT_EQ(sim.handle(Bytes{3, 5, 0}).bytes, (Bytes{3, 1}))
        << "a listed id is acknowledged again";
    EXPECT_EQ(sim.handle(Bytes{3, 17, 0}).bytes, (Bytes{3, 0})) << "a seventeenth id is refused";
    EXPECT_EQ(sim.updateList().size(), 16u);
    // The reset command empties the list.
    sim.handle(Bytes{9, 0});
    EXPECT_TRUE(sim.updateList().empty()) << "a restart forgets the list";
}

TEST(SimFrames, RegisterStoreAndLogs) {
    ksim::Simulator sim;
    twoDrives(sim);
    // One write frame with three fields: controlWord (u16), controlMode (u8), torqueBandwidth
    // (u16).
    sim.handle(generic(300, {0x40, 0, 0x42, 0x01, 39, 0, 0x40, 0x01, 1, 0x18, 0x00, 0xE8, 0x03}));
    EXPECT_EQ(sim.registerValue<uint16_t>(300, ksim::reg::controlWord), 39);
    EXPECT_EQ(sim.registerValue<uint8_t>(300, ksim::reg::controlMode), 1);
    EXPECT_EQ(sim.registerValue<uint16_t>(300, 0x018), 1000);
    // The write log keeps one entry per field, in frame order, with the raw value bytes.
    auto writes = sim.registerWrites(300);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].reg, 0x142);
    EXPECT_EQ(writes[0].value, (Bytes{39, 0}));
    EXPECT_EQ(writes[1].reg, 0x140);
    EXPECT_EQ(writes[2].reg, 0x018);
    EXPECT_EQ(writes[2].value, (Bytes{0xE8, 0x03}));

    // Values set by a test come back in a read, as float bytes.
    sim.setRegister<float>(300, ksim::reg::position, 1.25f);
    // The four zero bytes after id 0x063 are filled in the answer. The answer starts with 4, 1,
    // 0x41, 0, 0x63, 0x00, so the float begins at offset 6.
    Bytes answer = sim.handle(generic(300, {0x41, 0, 0x63, 0x00, 0, 0, 0, 0})).bytes;
    float got = 0;
    std::memcpy(&got, &answer[6], 4);
    EXPECT_EQ(got, 1.25f);
    auto reads = sim.registerReads(300);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].reg, 0x063);

    // A field cut short by the frame's end is not taken.
    sim.handle(generic(300, {0x40, 0, 0x01, 0x00, 55, 0}));
    EXPECT_EQ(sim.registerValue<uint32_t>(300, ksim::reg::canId), 300u);
    EXPECT_EQ(sim.registerWrites(300).size(), 3u);
    // Another drive's store is its own.
    EXPECT_EQ(sim.registerValue<uint16_t>(10, ksim::reg::controlWord), 0);
}

TEST(SimFrames, ApplyCanConfigMovesTheDrive) {
    ksim::Simulator sim;
    twoDrives(sim);
    // canId 0x0190 = 400, canBaudrate 2,000,000, applyCanConfig 1.
    sim.handle(generic(300, {0x40, 0, 0x01, 0x00, 0x90, 0x01, 0, 0, 0x02, 0x00, 0x80, 0x84, 0x1E,
                             0x00, 0x8D, 0x00, 1}));
    EXPECT_FALSE(sim.hasDrive(300));
    ASSERT_TRUE(sim.hasDrive(400));
    EXPECT_EQ(sim.driveInfo(400).rateMbps, 2);
    EXPECT_EQ(sim.registerValue<uint8_t>(400, ksim::reg::applyCanConfig), 0)
        << "commands read back as done";
    // The adapter is still at 1 Mbps while drive 400 is at 2, so the frame finds nobody until the
    // rate request on the next line.
    EXPECT_EQ(sim.handle(generic(400, {0x41, 0, 0x05, 0x08, 0, 0})).bytes, (Bytes{4, 0}))
        << "still at 1M";
    sim.handle(Bytes{2, 2});
    EXPECT_EQ(sim.handle(generic(400, {0x41, 0, 0x05, 0x08, 0, 0})).bytes[1], 1);
}

TEST(SimFrames, RegisterSizeTable) {
    unsigned typed = 0;
    // The counter is 32-bit so that the loop can end after 0xFFFF; a 16-bit counter would wrap and
    // never end.
    for (uint32_t id = 0; id <= 0xFFFF; ++id)
        if (ksim::registerSize(uint16_t(id))) ++typed;
    EXPECT_EQ(typed, 99u);
    const std::vector<std::pair<uint16_t, uint16_t>> rows = {
        {0x001, 4}, {0x003, 2}, {0x004, 1},  {0x010, 24}, {0x018, 2}, {0x01D, 2}, {0x026, 1},
        {0x033, 0}, {0x043, 0}, {0x064, 4},  {0x085, 1},  {0x086, 0}, {0x08D, 1}, {0x125, 4},
        {0x142, 2}, {0x161, 2}, {0x801, 8},  {0x802, 4},  {0x805, 2}, {0x807, 4}, {0x80E, 4},
        {0x80F, 0}, {0x810, 4}, {0xEF00, 4}, {0xEF01, 4}, {0xEF02, 0}};
    for (auto& r : rows) EXPECT_EQ(ksim::registerSize(r.first), r.second) << std::hex << r.first;
}

TEST(SimFrames, CrcVersionsAndWireForm) {
    const std::string digits = "123456789";
    // 0x0376E6E7 is the standard check value of CRC-32/MPEG-2 for these nine digits. With no
    // input, the initial value 0xFFFFFFFF comes back unchanged.
    EXPECT_EQ(ksim::crc32Mpeg2(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()),
              0x0376E6E7u);
    EXPECT_EQ(ksim::crc32Mpeg2(nullptr, 0), 0xFFFFFFFFu);

    struct V {
        const char* text;
        bool ok;
        uint32_t value;
        const char* back;
    };
    // The value packs major, minor and patch into the top three bytes. The lowest byte is 0x72,
    // the code of 'r', when there is no letter, or else the letter itself, as 0x61 for 'a'. A
    // missing part, a part over 255, a two-letter suffix and a non-digit are each rejected.
    for (const V& v : std::vector<V>{{"2.4.0", true, 0x02040072, "2.4.0"},
                                     {"2.2.0.a", true, 0x02020061, "2.2.0.a"},
                                     {"10.0.255", true, 0x0A00FF72, "10.0.255"},
                                     {"2.4", false, 0, ""},
                                     {"2.4.256", false, 0, ""},
                                     {"2.4.0.ab", false, 0, ""},
                                     {"x.4.0", false, 0, ""}}) {
        SCOPED_TRACE(v.text);
        auto p = ksim::parseVersion(v.text);
        ASSERT_EQ(p.has_value(), v.ok);
        if (p) {
            EXPECT_EQ(p->value(), v.value);
            EXPECT_EQ(p->text(), v.back);
        }
    }

    ksim::Reply r;
    r.bytes = {9, 1};
    EXPECT_EQ(ksim::toWire(r, ksim::Framing::Bare), (Bytes{9, 1}));
    Bytes crc = ksim::toWire(r, ksim::Framing::Crc);
    ASSERT_EQ(crc.size(), 6u);
    uint32_t c = ksim::crc32Mpeg2(crc.data(), 2);
    // The trailer is the CRC of the two answer bytes, stored low byte first.
    EXPECT_EQ(crc[2] | crc[3] << 8 | crc[4] << 16 | uint32_t(crc[5]) << 24, c);
    // corruptAt indexes the wire bytes, trailer included, and the byte there is inverted with
    // 0xFF.
    r.corruptAt = 5;  // a trailer byte: only the CRC check can notice
    Bytes bad = ksim::toWire(r, ksim::Framing::Crc);
    EXPECT_EQ(bad[5], uint8_t(crc[5] ^ 0xFF));
    // An empty reply gets no trailer either, so nothing is written for it.
    EXPECT_TRUE(ksim::toWire(ksim::Reply{}, ksim::Framing::Crc).empty());
}

TEST(SimFrames, CanFdBusTimeGrowsWithDataAndShrinksWithRate) {
    Bytes data(64, 0x5A);
    double full1 = ksim::canFdFrameMicros(10, data.data(), 64, 1);
    double full8 = ksim::canFdFrameMicros(10, data.data(), 64, 8);
    double short1 = ksim::canFdFrameMicros(10, data.data(), 3, 1);
    // 64 bytes at 1 Mbit/s take 512 µs of data bits alone.
    EXPECT_GT(full1, 64 * 8);        // at least the data bits at 1 Mbit/s
    EXPECT_LT(full1, 64 * 8 * 1.4);  // stuffing and framing add well under 40 %
    EXPECT_LT(full8, full1 / 3);
    EXPECT_LT(short1, full1 / 4);
    // Runs of equal bits need stuff bits; alternating bits need none.
    Bytes zeros(64, 0x00);
    EXPECT_GT(ksim::canFdFrameMicros(10, zeros.data(), 64, 1),
              ksim::canFdFrameMicros(10, data.data(), 64, 1));
}
