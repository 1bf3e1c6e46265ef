// The flash job against simulated adapters: drives on two adapters written at once and
// found running their new version, progress in order per drive, the drives asked for
// and not answering found before anything is sent, a stop taking effect only once the
// page being written is whole, and each failure told by its step, with the drives left
// in their bootloader named.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/usbDevice.hpp>
#include <qorvex/upload/flash_job.hpp>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/capture.hpp"

namespace {

using Step = qorvex::Uploader::Step;

// 6044 bytes make 3 pages of 2048, the last one holding 1948 bytes.
const std::vector<unsigned char> kImage(2048 * 3 - 100, 0x5A);  // 3 pages

// One simulated adapter with its drives (each to report 2.5.0 once updated) and the
// library's adapter object on its pty.
struct Bench {
    // Members are built in this order and destroyed in reverse: the pty link serves the simulator,
    // and the adapter object opens the link's slave path, so the adapter is closed before the link
    // goes.
    ksim::Simulator sim;
    std::unique_ptr<ksim::PtyLink> link;
    std::unique_ptr<qorvex::Kestrix> kestrix;

    // Each fault string is parsed and dereferenced without a check, so a string the parser rejects
    // is not handled here. The drives report 2.4.0 before the update, as the tests expect.
    explicit Bench(const std::vector<uint16_t>& ids, const std::vector<std::string>& faults = {}) {
        for (const uint16_t id : ids) {
            ksim::DriveConfig d;
            d.canId = id;
            d.versionAfterUpdate = ksim::makeVersion(2, 5, 0);
            sim.addDrive(d);
        }
        for (const std::string& f : faults) sim.addFault(*ksim::parseFault(f));
        link = std::make_unique<ksim::PtyLink>(sim);
        kestrix = std::make_unique<qorvex::Kestrix>(qorvex::BAUD_1M, false,
                                                    std::make_shared<UsbDevice>(link->slavePath()));
    }
};

// Flash options naming only the given drive ids, with every other option at its default.
qorvex::FlashOptions drives(std::vector<uint16_t> ids) {
    qorvex::FlashOptions o;
    o.ids = std::move(ids);
    return o;
}

// Gives "none" for a missing version, so an expectation failure shows it as text.
std::string text(const std::optional<qorvex::version_ut>& v) {
    return v ? qorvex::getVersionString(*v) : "none";
}

TEST(FlashJob, TwoAdaptersAtOnceEachDriveVerifiedWithProgressInOrder) {
    qtest::StdoutCapture quiet;
    // Drive 10 sits on both adapters, so progress and results are kept per adapter and id pair.
    Bench a({10, 11}), b({10, 12});
    qorvex::FlashOptions options;
    options.all = true;
    qorvex::FlashJob job({a.kestrix.get(), b.kestrix.get()}, kImage.data(),
                         static_cast<uint32_t>(kImage.size()), options);
    // The callbacks can run for both adapters at once, so every access to pages and done is taken
    // under this lock.
    std::mutex mutex;
    std::map<std::pair<std::size_t, uint16_t>, std::vector<int32_t>> pages;
    std::vector<std::pair<std::size_t, uint16_t>> done;
    job.setProgressCallback([&](const qorvex::FlashProgress& p) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(p.pageCount, 3);
        pages[{p.adapter, p.id}].push_back(p.pagesWritten);
    });
    job.setDriveDoneCallback([&](std::size_t adapter, const qorvex::DriveFlashResult& d) {
        std::lock_guard<std::mutex> lock(mutex);
        done.emplace_back(adapter, d.id);
    });
    const std::vector<qorvex::AdapterFlashResult> results = job.run();

    ASSERT_EQ(results.size(), 2u);
    const std::vector<std::vector<uint16_t>> ids = {{10, 11}, {10, 12}};
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(results[k].verifiedIds(), ids[k]) << k;
        EXPECT_TRUE(results[k].failedIds().empty()) << k;
        EXPECT_TRUE(results[k].leftInBootloader().empty()) << k;
        for (const qorvex::DriveFlashResult& d : results[k].drives) {
            EXPECT_EQ(text(d.before), "2.4.0");
            EXPECT_EQ(text(d.after), "2.5.0");
            EXPECT_EQ(d.pagesWritten, 3);
            EXPECT_EQ(d.step, Step::Done);
            // Progress for each drive must arrive as 0, 1, 2 and 3 pages, with none skipped or
            // repeated.
            EXPECT_EQ(pages.at({k, d.id}), (std::vector<int32_t>{0, 1, 2, 3})) << k << "/" << d.id;
        }
    }
    EXPECT_EQ(done.size(), 4u);
    for (Bench* bench : {&a, &b})
        for (const uint16_t id : bench->sim.driveIds()) EXPECT_TRUE(bench->sim.imageVerified(id));
    // The adapter is back at the drives' rate and still answers.
    EXPECT_EQ(a.kestrix->getCurrentBaudrate(), qorvex::BAUD_1M);
}

TEST(FlashJob, DrivesThatDoNotAnswerAreFoundBeforeAnythingIsSent) {
    qtest::StdoutCapture quiet;
    Bench a({10, 11});
    qorvex::FlashJob job({a.kestrix.get()}, kImage.data(), static_cast<uint32_t>(kImage.size()),
                         drives({10, 13}));
    // Drive 13 is asked for but not simulated. Preparing lists it as missing, keeps drive 10 with
    // its current version, and sends drive 10 no reset.
    const qorvex::FlashPlan& plan = job.prepare();
    EXPECT_EQ(plan.missing, std::vector<uint16_t>{13});
    ASSERT_EQ(plan.adapters.size(), 1u);
    ASSERT_EQ(plan.adapters[0].drives.size(), 1u);
    EXPECT_EQ(text(plan.adapters[0].drives[0].before), "2.4.0");
    EXPECT_EQ(a.sim.driveInfo(10).resetRequests, 0u);
}

TEST(FlashJob, AStopIsTakenBeforeTheFirstPageOrOnceAPageIsWhole) {
    // Asked for as drive 10's upload begins, or once its first page is written; the next
    // drive is never begun, and the drive holds whole pages only.
    for (const int32_t at : {0, 1}) {
        qtest::StdoutCapture quiet;
        Bench a({10, 11});
        qorvex::FlashJob job({a.kestrix.get()}, kImage.data(),
                             static_cast<uint32_t>(kImage.size()), drives({10, 11}));
        std::atomic<bool> stop{false};
        job.setStopToken(&stop);
        job.setProgressCallback([&](const qorvex::FlashProgress& p) {
            // Asks for the stop when the drive reports `at` pages written: 0 as the upload begins,
            // 1 once the first page is whole.
            if (p.pagesWritten == at) stop = true;
        });
        const qorvex::AdapterFlashResult r = job.run().at(0);
        EXPECT_TRUE(r.interrupted) << at;
        ASSERT_EQ(r.drives.size(), 2u);
        const qorvex::DriveFlashResult& d = r.drives[0];
        EXPECT_TRUE(d.interrupted) << at;
        EXPECT_FALSE(d.updated) << at;
        EXPECT_EQ(d.pagesWritten, at);
        const ksim::DriveInfo info = a.sim.driveInfo(10);
        EXPECT_EQ(info.pagesWritten, static_cast<unsigned>(at));
        EXPECT_EQ(info.image.size(), static_cast<std::size_t>(at) * 2048u);
        EXPECT_EQ(info.boots, 0u);
        // Stopped before anything was sent, the drive still runs its firmware.
        EXPECT_EQ(info.resetRequests, at == 0 ? 0u : 1u);
        EXPECT_EQ(r.leftInBootloader(), at == 0 ? std::vector<uint16_t>{}
                                                : std::vector<uint16_t>{10});
        // The stop also keeps drive 11 from being started or reset.
        EXPECT_FALSE(r.drives[1].started);
        EXPECT_EQ(a.sim.driveInfo(11).resetRequests, 0u);
    }
}

TEST(FlashJob, EachFailureIsToldByItsStep) {
    struct Row {
        const char* name;
        std::string fault;
        bool wait;
        Step step;
        // The page index at which the step failed, set for every step except Boot.
        int32_t stepPage;
        int32_t pagesWritten;
        bool updated;
        bool inBootloader;
    };
    const Row rows[] = {
        {"no bootloader", "step:init/noanswer/always", false, Step::Detection, 0, 0, false, false},
        {"page program", "step:pageprog/noanswer", false, Step::PageProgram, 0, 0, false, true},
        {"data frame", "step:data:1:5/noanswer", false, Step::PageData, 1, 1, false, true},
        {"page write", "step:write:2/corrupt:2", false, Step::PageWrite, 2, 2, false, true},
        {"boot", "step:boot/noanswer", false, Step::Boot, 2, 3, true, false},
    };
    for (const Row& row : rows) {
        qtest::StdoutCapture quiet;
        Bench a({10}, {row.fault});
        qorvex::FlashOptions options = drives({10});
        options.wait = row.wait;
        // Bounds the wait for a drive to come back, so each failing row ends quickly.
        options.comeBackBound = std::chrono::milliseconds(300);
        qorvex::FlashJob job({a.kestrix.get()}, kImage.data(),
                             static_cast<uint32_t>(kImage.size()), options);
        const qorvex::AdapterFlashResult r = job.run().at(0);
        ASSERT_EQ(r.drives.size(), 1u) << row.name;
        const qorvex::DriveFlashResult& d = r.drives[0];
        EXPECT_EQ(d.step, row.step) << row.name;
        if (row.step != Step::Boot) {
            EXPECT_EQ(d.stepPage, row.stepPage) << row.name;
        }
        EXPECT_EQ(d.pagesWritten, row.pagesWritten) << row.name;
        EXPECT_EQ(d.updated, row.updated) << row.name;
        EXPECT_EQ(d.inBootloader, row.inBootloader) << row.name;
        EXPECT_EQ(r.leftInBootloader().size(), row.inBootloader ? 1u : 0u) << row.name;
        EXPECT_FALSE(d.interrupted) << row.name;
        // A single drive's failure is reported on the drive, not as an adapter error.
        EXPECT_TRUE(r.error.empty()) << row.name << ": " << r.error;
    }
}

}  // namespace
