// Fault injection: which requests a fault picks, what each kind does, and its text form.

#include <gtest/gtest.h>

#include <algorithm>

#include "sim/options.hpp"
#include "sim/simulator.hpp"

using ksim::Bytes;
using ksim::FaultKind;
using ksim::Match;

namespace {

// Same frame layout as Upload::send in the bootloader test, built in one step.
Bytes generic(uint16_t id, const Bytes& data) {
    Bytes f(5 + data.size());
    f[0] = ksim::CMD_GENERIC;
    f[1] = uint8_t(data.size());
    f[2] = 97;
    f[3] = uint8_t(id);
    f[4] = uint8_t(id >> 8);
    std::copy(data.begin(), data.end(), f.begin() + 5);
    return f;
}

// Drives an upload of `pages` pages to drive 10 (in its bootloader) and returns, for
// every generic frame in order, whether it got the drive's answer.
std::vector<bool> uploadAnswers(ksim::Simulator& sim, int pages) {
    // Order: init, page program, then per page 32 data frames and one write, then boot; three
    // pages give 2 + 3 × 33 + 1 = 102 frames.
    std::vector<Bytes> frames = {generic(10, {0xA1, 0x00, 0x50, 0x00, 0x08}),
                                 generic(10, {0xA2, 0, 0, 0, 0})};
    for (int p = 0; p < pages; ++p) {
        for (int k = 0; k < 32; ++k) frames.push_back(generic(10, Bytes(64, uint8_t(p))));
        // Page p is 2048 copies of the byte p, so its CRC is taken over exactly that buffer.
        uint32_t c = ksim::crc32Mpeg2(Bytes(2048, uint8_t(p)).data(), 2048);
        frames.push_back(
            generic(10, {0xA4, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)}));
    }
    frames.push_back(generic(10, {0xA3, 0, 0, 0, 0}));
    std::vector<bool> answered;
    for (auto& f : frames) {
        Bytes a = sim.handle(f).bytes;
        // Only length and the byte at index 1 are checked, so a refusal E R 0 still counts as
        // answered.
        answered.push_back(a.size() == 66 && a[1] == 1);
    }
    return answered;
}

// Drive 10 starts in its bootloader so the upload can begin at once; the simulator is returned for
// chaining.
ksim::Simulator& withBootloaderDrive(ksim::Simulator& sim) {
    ksim::DriveConfig d;
    d.canId = 10;
    d.startInBootloader = true;
    sim.addDrive(d);
    return sim;
}

// Index of a frame in uploadAnswers' order.
size_t dataIndex(int page, int frame) { return size_t(2 + 33 * page + frame); }
// Equal to dataIndex(page, 32); for example, page 2's write is at 2 + 66 + 32 = 100 and boot
// follows at 101.
size_t writeIndex(int page) { return size_t(2 + 33 * page + 32); }

}  // namespace

TEST(SimFaults, MatchersPickTheNamedStep) {
    struct Row {
        const char* name;
        ksim::Fault fault;
        std::vector<size_t> silent;  // frames (in upload order) expected without the drive's answer
    };
    // times -1 lets the fault fire on every later match, and skip passes over that many matches
    // first.
    auto fault = [](Match m, int times = 1, unsigned skip = 0) {
        ksim::Fault f;
        f.match = m;
        f.kind = FaultKind::DriveSilent;
        f.times = times;
        f.skip = skip;
        return f;
    };
    const std::vector<Row> rows = {
        {"init", fault(Match::onBootStep(ksim::BootStep::Init)), {0}},
        {"page program", fault(Match::onBootStep(ksim::BootStep::PageProg)), {1}},
        {"data 17 of page 1",
         fault(Match::onBootStep(ksim::BootStep::Data, 1, 17)),
         {dataIndex(1, 17)}},
        {"every data 0, twice",
         fault(Match::onBootStep(ksim::BootStep::Data, -1, 0), 2),
         {dataIndex(0, 0), dataIndex(1, 0)}},
        {"write of page 2", fault(Match::onBootStep(ksim::BootStep::Write, 2)), {writeIndex(2)}},
        {"boot", fault(Match::onBootStep(ksim::BootStep::Boot)), {writeIndex(2) + 1}},
        {"third generic frame", fault(Match::onGeneric(3)), {2}},
        {"any write after skipping one",
         fault(Match::onBootStep(ksim::BootStep::Write), -1, 1),
         {writeIndex(1), writeIndex(2)}},
        {"another drive's frames", fault(Match::onBootStep(ksim::BootStep::Init).to(11)), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ksim::Simulator sim(ksim::AdapterConfig{});
        withBootloaderDrive(sim);
        sim.setMissingDrive(ksim::MissingDrive::FailNow);
        sim.addFault(row.fault);
        // Three pages, so matchers that name page 1 or 2 have a frame to hit.
        std::vector<bool> answered = uploadAnswers(sim, 3);
        std::vector<size_t> silent;
        for (size_t i = 0; i < answered.size(); ++i)
            if (!answered[i]) silent.push_back(i);
        // Frames after a silenced one are still answered (with a refusal when out of order).
        EXPECT_EQ(silent, row.silent);
    }
}

TEST(SimFaults, KindsChangeTheAnswer) {
    // Each call builds a fresh simulator with drive 10 and one fault matching any request, and
    // returns the reply together with the adapter's rate after it.
    auto run = [](FaultKind kind, uint32_t value, const Bytes& request) {
        ksim::Simulator sim;
        ksim::DriveConfig d;
        d.canId = 10;
        sim.addDrive(d);
        ksim::Fault f;
        f.match = Match::any();
        f.kind = kind;
        f.value = value;
        sim.addFault(f);
        ksim::Reply r = sim.handle(request);
        return std::make_pair(r, sim.rateMbps());
    };
    const Bytes rate8 = {2, 8};

    auto [none, rate0] = run(FaultKind::NoAnswer, 0, rate8);
    EXPECT_TRUE(none.bytes.empty());
    // NoAnswer drops only the reply; the rate still became 8.
    EXPECT_EQ(rate0, 8) << "the request was still carried out";

    auto [delayed, r1] = run(FaultKind::Delay, 250, rate8);
    EXPECT_EQ(delayed.bytes, (Bytes{2, 1, 'r', 0, 3, 2}));
    EXPECT_EQ(delayed.delay, std::chrono::milliseconds(250));

    auto [corrupt, r2] = run(FaultKind::Corrupt, 1, rate8);
    // Corrupt with 1 alters the byte at index 1, which comes back as 0xFE in place of 1, every bit
    // flipped.
    EXPECT_EQ(ksim::toWire(corrupt, ksim::Framing::Bare), (Bytes{2, 0xFE, 'r', 0, 3, 2}));

    // Truncate with 3 keeps the first 3 bytes, and the Crc framing is also 3 bytes long.
    auto [shortened, r3] = run(FaultKind::Truncate, 3, rate8);
    EXPECT_EQ(ksim::toWire(shortened, ksim::Framing::Bare), (Bytes{2, 1, 'r'}));
    EXPECT_EQ(ksim::toWire(shortened, ksim::Framing::Crc).size(), 3u) << "the trailer is cut too";

    auto [extra, r4] = run(FaultKind::Extra, 2, rate8);
    // Extra with 2 appends the two bytes 0xE0, 0xE1 after the answer.
    EXPECT_EQ(ksim::toWire(extra, ksim::Framing::Bare), (Bytes{2, 1, 'r', 0, 3, 2, 0xE0, 0xE1}));

    auto [garbage, r5] = run(FaultKind::Garbage, 3, rate8);
    // Garbage with 3 puts 0xF0, 0xF1, 0xF2 in front of the whole answer.
    EXPECT_EQ(ksim::toWire(garbage, ksim::Framing::Bare),
              (Bytes{0xF0, 0xF1, 0xF2, 2, 1, 'r', 0, 3, 2}));

    auto [reset, rateAfterReset] = run(FaultKind::AdapterReset, 0, rate8);
    EXPECT_TRUE(reset.bytes.empty());
    // The reset undoes the requested rate of 8 and leaves the adapter at 1.
    EXPECT_EQ(rateAfterReset, 1) << "restarted instead of answering";

    auto [gone, r6] = run(FaultKind::Disconnect, 0, rate8);
    EXPECT_TRUE(gone.disconnect);
    EXPECT_TRUE(gone.bytes.empty());

    auto [silent, r7] = run(FaultKind::DriveSilent, 0, generic(10, {0x41, 0, 0x05, 0x08, 0, 0}));
    // The adapter still sends its short 4, 0 reply, in place of the 66-byte answer that starts 4,
    // 1.
    EXPECT_EQ(silent.bytes, (Bytes{4, 0}));

    // Late: past the host's deadline, which a generic frame's wait byte gives (97 + 3 ms)
    // and the rate command's own timeout (50 ms) otherwise; the answer itself is whole.
    auto [lateRate, r8] = run(FaultKind::Late, 10, rate8);
    EXPECT_EQ(lateRate.bytes, (Bytes{2, 1, 'r', 0, 3, 2}));
    // The late value is added to the deadline: 50 + 10 = 60 ms for the rate command.
    EXPECT_EQ(lateRate.notBefore, std::chrono::milliseconds(60));
    auto [lateGeneric, r9] = run(FaultKind::Late, 2, generic(10, {0x41, 0, 0x05, 0x08, 0, 0}));
    EXPECT_EQ(lateGeneric.bytes.size(), 66u);
    // For the generic frame: 97 + 3 + 2 = 102 ms.
    EXPECT_EQ(lateGeneric.notBefore, std::chrono::milliseconds(102));
    // Late moves notBefore and leaves delay at zero.
    EXPECT_EQ(lateGeneric.delay.count(), 0);
    (void)r1, (void)r2, (void)r3, (void)r4, (void)r5, (void)r6, (void)r7, (void)r8, (void)r9;
}

TEST(SimFaults, AdapterResetForgetsTheLoopAndList) {
    ksim::Simulator sim;
    // These three requests set the rate to 5 and build the loop and list state that the reset must
    // clear.
    sim.handle(Bytes{2, 5});
    sim.handle(Bytes{3, 10, 0});
    sim.handle(Bytes{6, 0});
    ksim::Fault f;
    f.match = Match::onCommand(ksim::CMD_UPDATE);
    f.kind = FaultKind::AdapterReset;
    sim.addFault(f);
    // The empty reply and the state checked below show the reset took the place of the answer.
    EXPECT_TRUE(sim.handle(Bytes(37, 8)).bytes.empty());
    EXPECT_FALSE(sim.inUpdateLoop());
    EXPECT_TRUE(sim.updateList().empty());
    EXPECT_EQ(sim.rateMbps(), 1);
}

TEST(SimFaults, PowerCycleFaultCatchesTheDriveInItsBootloader) {
    // Four unanswered init tries, then the drive is switched off and on again.
    ksim::Simulator sim;
    ksim::DriveConfig d;
    d.canId = 10;
    // With 0, reset requests cannot reach the bootloader, so only the power-cycle fault can.
    d.bootloaderAfterResets = 0;
    sim.addDrive(d);
    // Dereferenced directly, so the text must parse; skip:4 lets four inits through before the
    // fault fires on drive 10's fifth.
    sim.addFault(*ksim::parseFault("step:init@10/power-cycle/skip:4"));
    const Bytes init = generic(10, {0xA1, 0x00, 0x50, 0x00, 0x08});
    // The running firmware ignores bootloader frames, so the adapter gives its short 4, 0 reply
    // each time.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sim.handle(init).bytes, (Bytes{4, 0})) << i;
    Bytes a = sim.handle(init).bytes;
    ASSERT_EQ(a.size(), 66u);
    // The fifth init power-cycles the drive, which comes up in its bootloader and answers it OK.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 5), (Bytes{4, 1, 'O', 'K', 0}));
}

TEST(SimFaults, TextForm) {
    struct Row {
        const char* text;
        bool ok;
        Match::Kind kind;
        FaultKind fault;
        uint32_t value;
        int times;
        unsigned skip;
        int page, frame, canId;
    };
    using K = Match::Kind;
    // Text is matcher, kind with an optional value, then an optional count or always (times -1)
    // and an optional skip:n, and @id sets canId; without them times is 1, skip 0, and page, frame
    // and canId -1. For rows meant to fail, only the text and ok matter.
    const std::vector<Row> rows = {
        {"step:data:7:17/noanswer", true, K::BootStep, FaultKind::NoAnswer, 0, 1, 0, 7, 17, -1},
        {"step:write:3/corrupt:1/always", true, K::BootStep, FaultKind::Corrupt, 1, -1, 0, 3, -1,
         -1},
        {"step:init@11/power-cycle/skip:5", true, K::BootStep, FaultKind::PowerCycle, 0, 1, 5, -1,
         -1, 11},
        {"cmd:update/noanswer/always", true, K::Command, FaultKind::NoAnswer, 0, -1, 0, -1, -1, -1},
        {"cmd:9/delay:30/3", true, K::Command, FaultKind::Delay, 30, 3, 0, -1, -1, -1},
        {"generic:12/truncate:4", true, K::GenericIndex, FaultKind::Truncate, 4, 1, 0, -1, -1, -1},
        {"request:2/adapter-reset", true, K::RequestIndex, FaultKind::AdapterReset, 0, 1, 0, -1, -1,
         -1},
        {"any/garbage:5/always/skip:1", true, K::AnyRequest, FaultKind::Garbage, 5, -1, 1, -1, -1,
         -1},
        {"any/disconnect", true, K::AnyRequest, FaultKind::Disconnect, 0, 1, 0, -1, -1, -1},
        {"step:init/late:10", true, K::BootStep, FaultKind::Late, 10, 1, 0, -1, -1, -1},
        {"step:write:42/late", true, K::BootStep, FaultKind::Late, 1, 1, 0, 42, -1, -1},
        // Any id a frame can go to, the flasher's ids beyond a drive's included.
        {"cmd:generic@2047/noanswer", true, K::Command, FaultKind::NoAnswer, 0, 1, 0, -1, -1,
         2047},
        {"cmd:generic@2048/noanswer", false, K::AnyRequest, FaultKind::NoAnswer, 0, 0, 0, 0, 0,
         0},
        {"step:data:1:32/noanswer", false, K::AnyRequest, FaultKind::NoAnswer, 0, 0, 0, 0, 0, 0},
        {"step:boot:1/noanswer", false, K::AnyRequest, FaultKind::NoAnswer, 0, 0, 0, 0, 0, 0},
        {"cmd:frobnicate/noanswer", false, K::AnyRequest, FaultKind::NoAnswer, 0, 0, 0, 0, 0, 0},
        {"generic:0/noanswer", false, K::AnyRequest, FaultKind::NoAnswer, 0, 0, 0, 0, 0, 0},
        {"any/delay", false, K::AnyRequest, FaultKind::NoAnswer, 0, 0, 0, 0, 0, 0},
        {"any/explode", false, K::AnyRequest, FaultKind::NoAnswer, 0, 0, 0, 0, 0, 0},
        {"any", false, K::AnyRequest, FaultKind::NoAnswer, 0, 0, 0, 0, 0, 0},
        {"any/noanswer/sometimes", false, K::AnyRequest, FaultKind::NoAnswer, 0, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string error;
        auto f = ksim::parseFault(row.text, &error);
        ASSERT_EQ(f.has_value(), row.ok) << error;
        if (!f) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(f->match.kind, row.kind);
        EXPECT_EQ(f->kind, row.fault);
        EXPECT_EQ(f->value, row.value);
        EXPECT_EQ(f->times, row.times);
        EXPECT_EQ(f->skip, row.skip);
        // Page and frame are compared only for boot-step rows.
        if (row.kind == K::BootStep) {
            EXPECT_EQ(f->match.page, row.page);
            EXPECT_EQ(f->match.frame, row.frame);
        }
        EXPECT_EQ(f->match.canId, row.canId);
    }
}

TEST(SimFaults, ProgramOptions) {
    ksim::SimOptions o;
    std::string error;
    ASSERT_TRUE(ksim::parseOptions({"--drives",
                                    "10,11,12",
                                    "--rate",
                                    "8",
                                    "--drive-rate",
                                    "12=2",
                                    "--drive-version",
                                    "2.3.9",
                                    "--drive-version",
                                    "11=2.5.0.b",
                                    "--bootloader",
                                    "12",
                                    "--resets-to-bootloader",
                                    "11=0",
                                    "--absent",
                                    "10",
                                    "--adapter-version",
                                    "2.2.0.d",
                                    "--serial",
                                    "ABC",
                                    "--link",
                                    "crc",
                                    "--fault",
                                    "cmd:ping/noanswer",
                                    "--missing-drive",
                                    "silent",
                                    "--bus-time",
                                    "--latency",
                                    "2-8"},
                                   o, error))
        << error;
    // Drives keep their listed order: index 0 is drive 10, 1 is 11, 2 is 12.
    ASSERT_EQ(o.drives.size(), 3u);
    // --rate gives drive 10 rate 8, while --drive-rate 12=2 overrides it for drive 12.
    EXPECT_EQ(o.drives[0].rateMbps, 8);
    // --absent 10 clears that drive's present flag.
    EXPECT_FALSE(o.drives[0].present);
    EXPECT_EQ(o.drives[1].firmwareVersion.text(), "2.5.0.b");
    EXPECT_EQ(o.drives[1].bootloaderAfterResets, 0u);
    // The bare --drive-version reaches drive 10, while drive 11 gets its own 2.5.0.b.
    EXPECT_EQ(o.drives[0].firmwareVersion.text(), "2.3.9");
    EXPECT_EQ(o.drives[2].rateMbps, 2);
    EXPECT_TRUE(o.drives[2].startInBootloader);
    EXPECT_EQ(o.adapter.firmwareVersion.text(), "2.2.0.d");
    EXPECT_EQ(o.adapter.serial, "ABC");
    EXPECT_EQ(o.framing, ksim::Framing::Crc);
    EXPECT_EQ(o.faults.size(), 1u);
    EXPECT_EQ(o.adapter.missingDrive, ksim::MissingDrive::Silent);
    EXPECT_TRUE(o.adapter.busTimeModel);
    // 2-8 sets the bounds of a latency range; a single number, checked just below, sets both
    // bounds to it.
    EXPECT_EQ(o.adapter.latencyMin, std::chrono::milliseconds(2));
    EXPECT_EQ(o.adapter.latencyMax, std::chrono::milliseconds(8));
    // Parsed into the same options, so only the latency is checked afterwards.
    ASSERT_TRUE(ksim::parseOptions({"--latency", "5"}, o, error)) << error;
    EXPECT_EQ(o.adapter.latencyMin, std::chrono::milliseconds(5));
    EXPECT_EQ(o.adapter.latencyMax, std::chrono::milliseconds(5));
    // A drive's ids run from 1 to 2000, as a real drive's do.
    ASSERT_TRUE(ksim::parseOptions({"--drives", "1,2000"}, o, error)) << error;

    // Covers a rate not accepted, duplicate ids, ids outside 1 to 2000, flags missing a value,
    // unknown flags, a stray word, reversed or open ranges and fault text that does not parse.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--rate", "3"},
                                               {"--drives", "10,10"},
                                               {"--drives", "0"},
                                               {"--drives", "2001"},
                                               {"--drive-rate", "2001=1"},
                                               {"--drive-rate", "99=1"},
                                               {"--link", "spi"},
                                               {"--fault", "any/boom"},
                                               {"--serial", "a b"},
                                               {"--rate"},
                                               {"--what"},
                                               {"stray"},
                                               {"--latency", "8-2"},
                                               {"--latency", "2-"},
                                               {"--latency", "fast"},
                                               {"--fault", "any/late:x"}}) {
        // A fresh SimOptions for each case, so no earlier success can make a bad case pass.
        ksim::SimOptions x;
        std::string why;
        EXPECT_FALSE(ksim::parseOptions(bad, x, why)) << bad[0];
        // Every refusal must come with a reason in why.
        EXPECT_FALSE(why.empty()) << bad[0];
    }
}
