#pragma once
// One firmware image into several drives, on one adapter or on several at once (a thread
// each): each drive's version before, the upload, the drive found running again and its
// version after. It prints nothing: what happened comes back as plain values, and while
// it runs through callbacks. The caller opens the adapters and formats the results.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix_types.hpp>
#include <qorvex/upload/uploader.hpp>

namespace qorvex {

class Kestrix;

// What became of one drive.
struct DriveFlashResult {
    uint16_t id = 0;
    // Read before anything was written; none for a drive taken to wait in its bootloader
    // (FlashOptions::wait) or when FlashOptions::verify is off.
    std::optional<version_ut> before;
    // Read once the drive was found running again; none when it was not (or not looked for).
    std::optional<version_ut> after;
    bool started = false;      // its upload was begun (a stop can come before)
    bool updated = false;      // every page was written and the boot command sent
    // Updated, then found running again with its version read; with FlashOptions::verify
    // off, the same as `updated`.
    bool verified = false;
    bool interrupted = false;  // a stop request ended its upload
    // Its bootloader took the upload that then failed or was stopped: the drive waits
    // there, without a whole application, until an upload with `wait` finishes it.
    bool inBootloader = false;
    int32_t pagesWritten = 0;  // pages whose write the drive confirmed
    int32_t pagesSent = 0;     // pages whose data frames it took (Uploader::getCurrentPage)
    int32_t pageCount = 0;
    // Where the upload ended (Uploader::getStep, getStepPage): the failed step when it
    // was not updated, Boot when the boot command went unanswered.
    Uploader::Step step = Uploader::Step::Detection;
    int32_t stepPage = 0;
};

// What became of one adapter's drives, in the order they were written.
struct AdapterFlashResult {
    std::vector<DriveFlashResult> drives;
    bool interrupted = false;  // a stop request ended the adapter's run
    // The adapter's run ended early on a library error (the link was lost): its text,
    // and the error itself for callers that pass it on. Empty / null when it did not.
    std::string error;
    std::exception_ptr failure;

    // The drives left in their bootloader. What finishes them: the same image on the
    // same adapter, at the same rate, these ids, with FlashOptions::wait.
    std::vector<uint16_t> leftInBootloader() const;
    std::vector<uint16_t> verifiedIds() const;
    std::vector<uint16_t> failedIds() const;  // every drive not verified
};

struct FlashOptions {
    // The drives to write; with `all`, the drives discovery finds on each adapter instead.
    std::vector<uint16_t> ids;
    bool all = false;
    // The drives wait in their bootloader already: no reset request, no version before.
    bool wait = false;
    // Read each drive's version before, and after the upload wait for it to run again
    // and read its version. Off: the upload alone, and a drive is done when `updated`.
    bool verify = true;
    // The rate the drives' firmware uses: discovery and version reads, and the rate the
    // adapter is put back to after each upload (the bootloader talks at 1 Mbps).
    KestrixBaudrate_E rate = BAUD_1M;
    // Put the adapter back to `rate` after each upload. Off: it stays at 1 Mbps, as
    // Uploader::perform leaves it.
    bool restoreRate = true;
    // How long an updated drive has to be found running again.
    std::chrono::milliseconds comeBackBound{10000};
    // Off (the default): a stop lets the page being written finish, so a drive is
    // never left with a page half sent. On: it stops before the next frame.
    bool stopBetweenFrames = false;
};

// The drives found before anything is written, per adapter.
struct FlashPlan {
    std::vector<AdapterFlashResult> adapters;  // drives with id and `before` only
    std::vector<uint16_t> missing;  // asked for and answering on no adapter
    bool interrupted = false;       // a stop request came while looking
    std::size_t driveCount() const;
};

// A page written, or a drive's upload about to begin (pagesWritten 0).
struct FlashProgress {
    std::size_t adapter = 0;  // index in the order the adapters were given
    std::size_t drive = 0;    // index among that adapter's drives
    uint16_t id = 0;
    int32_t pagesWritten = 0;
    int32_t pageCount = 0;
};

class FlashJob {
public:
    // `image` (imageLength bytes, written from Uploader::kStartAddress) and the adapters
    // are not owned and must outlive the job. Each adapter is used only by the job's
    // thread for it while run() lasts.
    FlashJob(std::vector<Kestrix*> adapters, const unsigned char* image, uint32_t imageLength,
             FlashOptions options);

    // Finds the drives and reads their versions (verify on, wait off); with verify off or
    // wait, the drives asked for are taken as they are. May throw what the adapter's
    // exchanges throw. run() calls it when it was not called before.
    const FlashPlan& prepare();

    // Writes the image into every planned drive: the adapters at once, a thread each
    // (run's own thread for a single adapter), each adapter's drives one by one. The
    // callbacks are called on those threads. Returns when every adapter is done. A
    // library error on one adapter ends that adapter's run only (its `error`).
    std::vector<AdapterFlashResult> run();

    // Called before each drive's upload and after each page it writes.
    using ProgressCallback = std::function<void(const FlashProgress&)>;
    void setProgressCallback(ProgressCallback callback) { progress_ = std::move(callback); }
    // Called once a drive's result is known, before the next drive's upload begins.
    using DriveCallback = std::function<void(std::size_t adapter, const DriveFlashResult&)>;
    void setDriveDoneCallback(DriveCallback callback) { driveDone_ = std::move(callback); }
    // Called when an adapter's run has ended, with its whole result.
    using AdapterCallback = std::function<void(std::size_t adapter, const AdapterFlashResult&)>;
    void setAdapterDoneCallback(AdapterCallback callback) { adapterDone_ = std::move(callback); }

    // Stop requests, as the uploader takes them (each may be set from any thread; the
    // flag from a signal handler). Asked before each drive, between pages (or frames,
    // see stopBetweenFrames) and while waiting for a drive to run again.
    void setStopFlag(const volatile std::sig_atomic_t* flag) { stopFlag_ = flag; }
    void setStopToken(const std::atomic<bool>* token) { stopToken_ = token; }
    using CancelCallback = std::function<bool()>;
    void setCancelCallback(CancelCallback callback) { cancel_ = std::move(callback); }
    bool stopRequested() const;

    uint32_t pageCount() const;
    const FlashOptions& options() const { return options_; }

private:
    void runAdapter(std::size_t index, AdapterFlashResult& result) const;
    void flashDrive(std::size_t adapter, std::size_t index, Kestrix& kestrix,
                    DriveFlashResult& drive) const;
    std::optional<version_ut> comeBack(Kestrix& kestrix, uint16_t id) const;

    std::vector<Kestrix*> adapters_;
    const unsigned char* image_;
    uint32_t imageLength_;
    FlashOptions options_;
    std::optional<FlashPlan> plan_;
    ProgressCallback progress_;
    DriveCallback driveDone_;
    AdapterCallback adapterDone_;
    const volatile std::sig_atomic_t* stopFlag_ = nullptr;
    const std::atomic<bool>* stopToken_ = nullptr;
    CancelCallback cancel_;
};

}  // namespace qorvex
