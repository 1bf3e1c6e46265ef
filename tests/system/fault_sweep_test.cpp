// A lost answer, a corrupted answer, and an answer late just past the host's deadline
// under link latency, at every exchange of an upload, one upload per exchange: the
// upload never reports success for a drive whose image is not complete and accepted
// page by page, and a run in the waiting mode afterwards always brings the drive back
// to the whole, verified image. In-process against the simulator through a direct link
// that models time instead of waiting, so the sweep over all exchanges takes a minute
// or two, not hours.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/upload/uploader.hpp>

#include "sim/direct_link.hpp"
#include "sim/simulator.hpp"
#include "upload/tornel_bin.hpp"

namespace {

constexpr uint16_t kDrive = 10;
constexpr int kPages = 43;
// Generic frames of one upload: reset request, init, page program, 43 pages of 32 data
// frames and a write command (1,419), boot.
constexpr uint64_t kUploadExchanges = 3 + kPages * 33 + 1;

ksim::Bytes expectedImage() {
    ksim::Bytes image(tornel_bin, tornel_bin + tornel_bin_len);
    image.resize(2048u * kPages, 0);
    return image;
}

// Sends standard output to /dev/null while it lives: thousands of progress bars.
class Quiet {
public:
    Quiet() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Quiet() {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int saved_ = -1;
};

bool imageComplete(const ksim::Simulator& sim, const ksim::Bytes& expected) {
    const ksim::DriveInfo info = sim.driveInfo(kDrive);
    return info.pagesWritten == kPages && info.image == expected;
}

struct Outcome {
    bool reportedSuccess = false;
    bool completeAfterRun = false;
    bool recovered = false;
    int recoveryTries = 0;
};

// One single run with `faults` in place, then, unless the drive already runs the whole
// image (or `recover` is false), runs in the waiting mode (the user power-cycles the
// drive if the first fails).
Outcome runCase(const std::vector<ksim::Fault>& faults, const ksim::Bytes& expected,
                const ksim::AdapterConfig& adapter = {}, bool recover = true) {
    ksim::Simulator sim(adapter);
    ksim::DriveConfig drive;
    drive.canId = kDrive;
    sim.addDrive(drive);
    for (const ksim::Fault& fault : faults) sim.addFault(fault);

    Outcome out;
    try {
        qorvex::Kestrix kestrix(qorvex::BAUD_1M, false, std::make_shared<ksim::DirectLink>(sim));
        qorvex::Uploader uploader(&kestrix, tornel_bin, tornel_bin_len);
        out.reportedSuccess = uploader.perform(kDrive, false);
    } catch (const char*) {
        out.reportedSuccess = false;
    }
    out.completeAfterRun = imageComplete(sim, expected);
    sim.clearFaults();

    if (recover && !(out.completeAfterRun && sim.imageVerified(kDrive))) {
        qorvex::Kestrix kestrix(qorvex::BAUD_1M, false, std::make_shared<ksim::DirectLink>(sim));
        qorvex::Uploader uploader(&kestrix, tornel_bin, tornel_bin_len);
        while (out.recoveryTries < 4) {
            ++out.recoveryTries;
            if (uploader.perform(kDrive, true)) break;
            sim.powerCycle(kDrive);
        }
    }
    out.recovered = imageComplete(sim, expected) && sim.imageVerified(kDrive);
    return out;
}

struct SweepKind {
    const char* name;
    ksim::FaultKind kind;
    uint32_t value;
};

class Sweep : public ::testing::TestWithParam<SweepKind> {};

TEST_P(Sweep, EveryExchangeOfAnUpload) {
    const SweepKind& kind = GetParam();
    const ksim::Bytes expected = expectedImage();
    // A stride for a quick look by hand; the default is every exchange.
    uint64_t stride = 1;
    if (const char* s = std::getenv("QORVEX_SWEEP_STRIDE")) stride = std::max(1, std::atoi(s));

    uint64_t cases = 0, successes = 0, failures = 0;
    std::vector<std::string> problems;
    {
        Quiet quiet;
        for (uint64_t k = 1; k <= kUploadExchanges; k += stride) {
            ksim::Fault fault;
            fault.match = ksim::Match::onGeneric(k);
            fault.kind = kind.kind;
            fault.value = kind.value;
            const Outcome o = runCase({fault}, expected);
            ++cases;
            (o.reportedSuccess ? successes : failures) += 1;
            if (o.reportedSuccess && !o.completeAfterRun)
                problems.push_back("exchange " + std::to_string(k) +
                                   ": success reported, image incomplete");
            if (!o.recovered)
                problems.push_back("exchange " + std::to_string(k) + ": not recovered after " +
                                   std::to_string(o.recoveryTries) + " waiting runs");
        }
    }
    std::cout << kind.name << ": " << cases << " exchanges, " << successes
              << " uploads went through despite the fault, " << failures << " failed cleanly, "
              << problems.size() << " problems" << std::endl;
    EXPECT_EQ(problems, std::vector<std::string>{});
    // The fault must bite: only the reset request, the init (tried again), and the boot
    // command (not examined) may lose their answer without failing the upload.
    EXPECT_LE(successes, 3u);
    EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, Sweep,
                         ::testing::Values(SweepKind{"lost", ksim::FaultKind::NoAnswer, 0},
                                           SweepKind{"corrupted", ksim::FaultKind::Corrupt, 2}),
                         [](const ::testing::TestParamInfo<SweepKind>& info) {
                             return std::string(info.param.name);
                         });

// Generic frames of an upload in order: 1 the reset request (100 ms host timeout), 2 the
// first init try (50 ms), then page program, pages and boot (500 ms each).
int hostTimeoutMs(uint64_t exchange) { return exchange == 1 ? 100 : exchange == 2 ? 50 : 500; }

// The answer to that exchange leaves just past the host's deadline for it. At the reset
// request and the init try the adapter's own wait ends 3 ms before it (the wait byte),
// and the answer comes 10 ms after the deadline, as a drive answering at the last moment
// plus the link's time makes it. At the 500 ms steps the adapter's wait byte says 241 ms,
// so only an answer held back past the host's 500 ms is late there.
ksim::Fault justPastTheDeadline(uint64_t exchange) {
    ksim::Fault fault;
    fault.match = ksim::Match::onGeneric(exchange);
    if (hostTimeoutMs(exchange) < 500) {
        fault.kind = ksim::FaultKind::Late;
        fault.value = 10;
    } else {
        fault.kind = ksim::FaultKind::Delay;
        fault.value = 500;
    }
    return fault;
}

struct LateSweepKind {
    const char* name;
    // The drive never gets the last page's write command either: answers read one
    // exchange behind would pass that loss off as the boot command's answer.
    bool lastPageLost;
};

class LateSweep : public ::testing::TestWithParam<LateSweepKind> {};

// The adapter serves one request at a time with 2 to 8 ms of link latency (drawn anew
// for every exchange, differently for every case).
TEST_P(LateSweep, EveryExchangeUnderLinkLatency) {
    const LateSweepKind& kind = GetParam();
    const ksim::Bytes expected = expectedImage();
    uint64_t stride = 1;
    if (const char* s = std::getenv("QORVEX_SWEEP_STRIDE")) stride = std::max(1, std::atoi(s));

    ksim::Fault lastWriteLost;
    lastWriteLost.match = ksim::Match::onBootStep(ksim::BootStep::Write, kPages - 1);
    lastWriteLost.kind = ksim::FaultKind::DriveSilent;

    uint64_t cases = 0;
    std::vector<uint64_t> successes;
    std::vector<std::string> problems;
    {
        Quiet quiet;
        for (uint64_t k = 1; k <= kUploadExchanges; k += stride) {
            ksim::AdapterConfig adapter;
            adapter.latencyMin = std::chrono::milliseconds(2);
            adapter.latencyMax = std::chrono::milliseconds(8);
            adapter.latencySeed = static_cast<uint32_t>(k);
            std::vector<ksim::Fault> faults = {justPastTheDeadline(k)};
            if (kind.lastPageLost) faults.push_back(lastWriteLost);
            // With the last page lost the outcome is the point; recovery is swept above.
            const Outcome o = runCase(faults, expected, adapter, !kind.lastPageLost);
            ++cases;
            if (o.reportedSuccess) successes.push_back(k);
            if (o.reportedSuccess && !o.completeAfterRun)
                problems.push_back("exchange " + std::to_string(k) +
                                   ": success reported, image incomplete");
            if (!kind.lastPageLost && !o.recovered)
                problems.push_back("exchange " + std::to_string(k) + ": not recovered after " +
                                   std::to_string(o.recoveryTries) + " waiting runs");
        }
    }
    std::cout << kind.name << ": " << cases << " exchanges, " << successes.size()
              << " uploads reported success, " << problems.size() << " problems" << std::endl;
    EXPECT_EQ(problems, std::vector<std::string>{});
    if (kind.lastPageLost) {
        EXPECT_EQ(successes, std::vector<uint64_t>{});
    } else if (stride == 1) {
        // The late answer is waited out where the upload can make up for a missed one
        // (reset request, init try, boot command); anywhere else it fails the upload.
        EXPECT_EQ(successes, (std::vector<uint64_t>{1, 2, kUploadExchanges}));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, LateSweep,
                         ::testing::Values(LateSweepKind{"late", false},
                                           LateSweepKind{"late_then_last_page_lost", true}),
                         [](const ::testing::TestParamInfo<LateSweepKind>& info) {
                             return std::string(info.param.name);
                         });

// The second stage: after an upload that failed on an answer late by 5 to 40 ms past the
// host's deadline, the host goes on with the same adapter object: first a frame to a CAN
// id no drive has (whose failure the late "OK" must not turn into an answer), then
// waiting runs, as tolvane's --wait loop and a program's retry make them, with the drive
// dropping the last page's write command once. Whatever happened before, an answer is
// never taken for another request's: no run reports success without the whole image,
// and the drive ends with it.
TEST(RetrySweep, SameObjectGoesOnAfterALateAnswer) {
    const ksim::Bytes expected = expectedImage();
    // Where an answer can be late: the reset request, the init try, the page program,
    // the first, a middle and the last data frame and the write of every page, the boot.
    std::vector<uint64_t> exchanges = {1, 2, 3};
    for (uint64_t page = 0; page < kPages; ++page) {
        const uint64_t first = 4 + page * 33;
        for (const uint64_t frame : {0, 17, 31}) exchanges.push_back(first + frame);
        exchanges.push_back(first + 32);
    }
    exchanges.push_back(kUploadExchanges);

    ksim::Fault lastWriteLost;
    lastWriteLost.match = ksim::Match::onBootStep(ksim::BootStep::Write, kPages - 1);
    lastWriteLost.kind = ksim::FaultKind::DriveSilent;

    std::vector<std::string> problems;
    int falseAnswers = 0;
    int linkLost = 0;
    {
        Quiet quiet;
        for (const uint64_t k : exchanges) {
            const uint32_t lateMs = 5 + static_cast<uint32_t>(k * 13 % 36);
            ksim::AdapterConfig adapter;
            adapter.latencyMin = std::chrono::milliseconds(2);
            adapter.latencyMax = std::chrono::milliseconds(8);
            adapter.latencySeed = static_cast<uint32_t>(k);
            ksim::Simulator sim(adapter);
            ksim::DriveConfig drive;
            drive.canId = kDrive;
            sim.addDrive(drive);
            ksim::Fault late;
            // Only an exchange of the first upload: past it, the k-th generic frame may be
            // the frame to the absent drive, with a timeout of its own.
            late.match = ksim::Match::onGeneric(k).to(kDrive);
            late.kind = ksim::FaultKind::At;
            late.value = static_cast<uint32_t>(hostTimeoutMs(k)) + lateMs;
            sim.addFault(late);
            sim.addFault(lastWriteLost);

            const std::string where = "exchange " + std::to_string(k) + " (" +
                                      std::to_string(lateMs) + " ms late): ";
            const auto check = [&](bool reportedSuccess, const char* stage) {
                if (reportedSuccess && !imageComplete(sim, expected))
                    problems.push_back(where + stage + " reported success, image incomplete");
            };
            try {
                qorvex::Kestrix kestrix(qorvex::BAUD_1M, false,
                                        std::make_shared<ksim::DirectLink>(sim));
                qorvex::Uploader uploader(&kestrix, tornel_bin, tornel_bin_len);
                bool done = false;
                try {
                    done = uploader.perform(kDrive, false);
                } catch (const char*) {
                }
                check(done, "the first run");

                const uint8_t ping[2] = {0x13, 0x00};
                uint8_t answer[64] = {};
                if (kestrix.sendGenericFDCanFrame(11, 2, ping, answer, 50) && answer[0] == 'O') {
                    ++falseAnswers;
                    problems.push_back(where + "a frame to an absent drive was answered OK");
                }
                for (int retry = 0; retry < 3 && !done; ++retry) {
                    try {
                        done = uploader.perform(kDrive, true);
                    } catch (const char*) {
                        done = false;
                    }
                    check(done, "a retry");
                }
            } catch (const char*) {
                ++linkLost;
            }
            if (!(imageComplete(sim, expected) && sim.imageVerified(kDrive)))
                problems.push_back(where + "the drive was not brought to the whole image");
        }
    }
    std::cout << exchanges.size() << " late answers, each followed by a frame to an absent "
              << "drive and retries on the same object: " << falseAnswers
              << " false answers, " << linkLost << " links lost, " << problems.size()
              << " problems" << std::endl;
    EXPECT_EQ(problems, std::vector<std::string>{});
}

}  // namespace
