// A lost answer and a corrupted answer at every exchange of an upload, one upload per
// exchange: the upload never reports success for a drive whose image is not complete
// and accepted page by page, and a run in the waiting mode afterwards always brings the
// drive back to the whole, verified image. In-process against the simulator through a
// direct link, so the sweep over all exchanges takes a minute or two, not hours.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/upload/uploader.hpp>

#include "sim/simulator.hpp"
#include "support/fault_direct_link.hpp"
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

// One single run with `fault` in place, then, unless the drive already runs the whole
// image, runs in the waiting mode (the user power-cycles the drive if the first fails).
Outcome runCase(const ksim::Fault& fault, const ksim::Bytes& expected) {
    ksim::Simulator sim;
    ksim::DriveConfig drive;
    drive.canId = kDrive;
    sim.addDrive(drive);
    sim.addFault(fault);

    Outcome out;
    try {
        qorvex::Kestrix kestrix(qorvex::BAUD_1M, false, std::make_shared<qtest::DirectSimLink>(sim));
        qorvex::Uploader uploader(&kestrix);
        out.reportedSuccess = uploader.perform(kDrive, false);
    } catch (const char*) {
        out.reportedSuccess = false;
    }
    out.completeAfterRun = imageComplete(sim, expected);
    sim.clearFaults();

    if (!(out.completeAfterRun && sim.imageVerified(kDrive))) {
        qorvex::Kestrix kestrix(qorvex::BAUD_1M, false, std::make_shared<qtest::DirectSimLink>(sim));
        qorvex::Uploader uploader(&kestrix);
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
            const Outcome o = runCase(fault, expected);
            ++cases;
            (o.reportedSuccess ? successes : failures) += 1;
            if (o.reportedSuccess && !o.completeAfterRun)
                problems.push_back("exchange " + std::to_string(k) + ": success reported, image incomplete");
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

}  // namespace
