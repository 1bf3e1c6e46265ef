/*
 * Carries out the job the header declares: prepare() builds a FlashPlan once, and run() copies its
 * adapters into results that each adapter's thread fills in place. flashDrive makes one Uploader
 * per drive and routes its page and cancel callbacks through the job's stop sources and progress
 * callback. It records where the upload ended, and when verifying it waits in comeBack for the
 * drive to answer again. Stops are checked before each drive, during uploads and while polling,
 * and a thrown library error ends only that adapter's loop.
 */
#include <qorvex/upload/flash_job.hpp>

#include <algorithm>
#include <thread>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/driver/register.hpp>

#include "transport/clock.hpp"

namespace qorvex {
namespace {

// How often a drive that was updated is looked for while it restarts.
constexpr int64_t kComeBackPollUs = 100000;

// Keeps the ids for which keep returns true, in drive order; none matching gives an empty vector.
template <typename Predicate>
std::vector<uint16_t> idsWhere(const std::vector<DriveFlashResult>& drives, Predicate keep) {
    std::vector<uint16_t> ids;
    for (const DriveFlashResult& d : drives)
        if (keep(d)) ids.push_back(d.id);
    return ids;
}

}  // namespace

std::vector<uint16_t> AdapterFlashResult::leftInBootloader() const {
    return idsWhere(drives, [](const DriveFlashResult& d) { return d.inBootloader; });
}
std::vector<uint16_t> AdapterFlashResult::verifiedIds() const {
    return idsWhere(drives, [](const DriveFlashResult& d) { return d.verified; });
}
std::vector<uint16_t> AdapterFlashResult::failedIds() const {
    // Drives never started count here too, since verified starts false.
    return idsWhere(drives, [](const DriveFlashResult& d) { return !d.verified; });
}

std::size_t FlashPlan::driveCount() const {
    std::size_t total = 0;
    for (const AdapterFlashResult& a : adapters) total += a.drives.size();
    return total;
}

FlashJob::FlashJob(std::vector<Kestrix*> adapters, const unsigned char* image,
                   uint32_t imageLength, FlashOptions options)
    : adapters_(std::move(adapters)),
      image_(image),
      imageLength_(imageLength),
      options_(std::move(options)) {}

uint32_t FlashJob::pageCount() const {
    const auto page = static_cast<uint32_t>(Uploader::kPageSize);
    // Rounds up so that a partial last page is sent: a length one byte past two whole pages gives
    // 3.
    return (imageLength_ + page - 1) / page;
}

bool FlashJob::stopRequested() const {
    // Any one of the three sources is enough; unset ones are skipped.
    return (stopFlag_ != nullptr && *stopFlag_ != 0) ||
           (stopToken_ != nullptr && stopToken_->load()) || (cancel_ && cancel_());
}

const FlashPlan& FlashJob::prepare() {
    // The plan is built once; later calls, including run's, return it unchanged.
    if (plan_) return *plan_;
    FlashPlan plan;
    // A drive waiting in its bootloader cannot answer a version read, so versions are read only
    // for running drives and only when verifying.
    const bool readVersions = options_.verify && !options_.wait;
    // Starts as every requested id and loses each one that answers on some adapter.
    std::vector<uint16_t> missing = options_.ids;
    for (Kestrix* k : adapters_) {
        if (stopRequested()) {
            plan.interrupted = true;
            break;
        }
        AdapterFlashResult adapter;
        auto add = [&](uint16_t id, std::optional<version_ut> before) {
            DriveFlashResult d;
            d.id = id;
            d.before = before;
            d.pageCount = static_cast<int32_t>(pageCount());
            adapter.drives.push_back(d);
        };
        if (options_.all) {
            for (const uint16_t id : k->ping(options_.rate))
                add(id, readVersions ? readDriveFirmware(*k, id) : std::nullopt);
        } else {
            for (const uint16_t id : options_.ids) {
                // A drive waiting in its bootloader answers no register read: it is taken
                // on trust, as is every drive when versions are not read.
                if (!readVersions) {
                    add(id, std::nullopt);
                    continue;
                }
                // A drive that does not answer here is left out of this adapter's list and is
                // written on no adapter where it fails to answer.
                if (const auto version = readDriveFirmware(*k, id)) {
                    add(id, version);
                    missing.erase(std::remove(missing.begin(), missing.end(), id), missing.end());
                }
            }
        }
        plan.adapters.push_back(std::move(adapter));
    }
    // Without version reads nothing was checked, and with all no ids were asked for, so nothing is
    // reported missing.
    if (!readVersions || options_.all) missing.clear();
    plan.missing = missing;
    plan_ = std::move(plan);
    return *plan_;
}

std::vector<AdapterFlashResult> FlashJob::run() {
    std::vector<AdapterFlashResult> results = prepare().adapters;
    // A single adapter runs on the caller's thread, with no worker thread.
    if (results.size() == 1) {
        runAdapter(0, results[0]);
        return results;
    }
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < results.size(); ++i)
        workers.emplace_back([this, i, &results] { runAdapter(i, results[i]); });
    for (std::thread& worker : workers) worker.join();
    return results;
}

void FlashJob::runAdapter(std::size_t index, AdapterFlashResult& result) const {
    Kestrix& k = *adapters_[index];
    try {
        for (std::size_t i = 0; i < result.drives.size(); ++i) {
            DriveFlashResult& d = result.drives[i];
            // Drives after a stop keep started false.
            if (stopRequested()) {
                result.interrupted = true;
                break;
            }
            flashDrive(index, i, k, d);
            if (driveDone_) driveDone_(index, d);
            if (d.interrupted) {
                result.interrupted = true;
                break;
            }
        }
    } catch (const char* text) {
        result.error = text != nullptr ? text : "unknown error";
        result.failure = std::current_exception();
    } catch (const std::exception& e) {
        result.error = e.what();
        result.failure = std::current_exception();
    }
    if (adapterDone_) adapterDone_(index, result);
}

void FlashJob::flashDrive(std::size_t adapter, std::size_t index, Kestrix& k,
                          DriveFlashResult& d) const {
    Uploader uploader(&k, image_, imageLength_);
    FlashProgress progress{adapter, index, d.id, 0, d.pageCount};
    // Between pages by default: before the first page a stop is taken at once; once pages
    // go out, the page callback (on this thread) passes it on when a page is whole.
    bool stopAtPageEnd = false;
    // By default a stop is taken only during detection or the page program command, or once the
    // page callback has latched it, so a page's frames and its write command are never cut in
    // between.
    uploader.setCancelCallback([&] {
        if (options_.stopBetweenFrames || stopAtPageEnd) return stopRequested();
        const Uploader::Step step = uploader.getStep();
        return (step == Uploader::Step::Detection || step == Uploader::Step::PageProgram) &&
               stopRequested();
    });
    uploader.setPageCallback([&](int32_t written, int32_t count) {
        d.pagesWritten = written;
        progress.pagesWritten = written;
        progress.pageCount = count;
        if (progress_) progress_(progress);
        // A stop seen after a whole page is latched, so the next cancel check, before the next
        // page's frames, ends the upload.
        stopAtPageEnd = stopRequested();
    });
    d.started = true;
    if (progress_) progress_(progress);
    d.updated = uploader.perform(d.id, options_.wait);
    d.step = uploader.getStep();
    d.stepPage = uploader.getStepPage();
    d.pagesSent = uploader.getCurrentPage();
    d.pageCount = uploader.getPageCount();
    // Past detection the bootloader has taken the upload, so a failure from then on leaves the
    // drive there.
    d.inBootloader = !d.updated && d.step != Uploader::Step::Detection;
    // A stopped drive skips the rate restore and verification; runAdapter then ends this adapter's
    // run.
    if (!d.updated && uploader.stopRequested()) {
        d.interrupted = true;
        return;
    }
    // Done after failed uploads as well, so the next drive's reset and version read go out at the
    // firmware's rate.
    if (options_.restoreRate) k.configKestrixBaudrate(options_.rate, false);
    if (d.updated && options_.verify) {
        d.after = comeBack(k, d.id);
        d.verified = d.after.has_value();
    } else if (d.updated) {
        d.verified = true;
    }
}

std::optional<version_ut> FlashJob::comeBack(Kestrix& k, uint16_t id) const {
    const Deadline deadline(std::chrono::duration_cast<std::chrono::microseconds>(
                                options_.comeBackBound)
                                .count());
    for (;;) {
        const std::vector<uint16_t> running = k.ping(options_.rate);
        // The drive counts as back only once it answers the ping and its version read both.
        if (std::find(running.begin(), running.end(), id) != running.end()) {
            if (auto version = readDriveFirmware(k, id)) return version;
        }
        // Gives up while less than one poll interval remains, so the wait never runs a whole pause
        // past comeBackBound.
        if (stopRequested() || deadline.remainingUs() < kComeBackPollUs) return std::nullopt;
        // The pause ends early on a stop request.
        pauseUsUnless(kComeBackPollUs, [this] { return stopRequested(); });
    }
}

}  // namespace qorvex
