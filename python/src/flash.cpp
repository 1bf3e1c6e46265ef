// The firmware upload behind qorvex.flash: the library's flash job for one drive on a
// worker thread, while the calling thread waits without the GIL and, between pages, calls
// the progress callable and looks for Ctrl-C with the GIL held. Python code thus runs
// only on the caller's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upload/tornel_bin.hpp"
#include <qorvex/upload/firmware_image.hpp>
#include <qorvex/upload/flash_job.hpp>
#include <qorvex/upload/uploader.hpp>

#include "bindings.hpp"

namespace qorvex_py {

namespace {

// How often the waiting thread looks for Ctrl-C when no page is done meanwhile.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

// Follows the job: its progress callback (on the uploading thread) publishes the pages
// written; the waiting thread's cancel request is the job's stop token.
class UploadWatch {
public:
    explicit UploadWatch(qorvex::FlashJob& job) {
        job.setStopToken(&cancel_);
        job.setProgressCallback([this](const qorvex::FlashProgress& p) {
            pageCount_.store(p.pageCount);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pages_.store(p.pagesWritten);
            }
            changed_.notify_all();
        });
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }

    // Waits (briefly) until the pages written differ from `seen` or the upload ends; true
    // when it has ended.
    bool wait(int32_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kSignalPoll, [&] { return done_ || pages_.load() != seen; });
        return done_;
    }

    void cancel() { cancel_.store(true); }
    int32_t pages() const { return pages_.load(); }
    int32_t pageCount() const { return pageCount_.load(); }

private:
    std::atomic<bool> cancel_{false};  // set by the waiting thread, read by the job
    std::atomic<int32_t> pages_{-1};   // -1 until the upload begins
    std::atomic<int32_t> pageCount_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

struct Outcome {
    bool ok = false;
    int32_t pagesSent = 0;
    int32_t pageCount = 0;
    double seconds = 0.0;
    // The bootloader took the upload that then failed: the drive waits there.
    bool inBootloader = false;
    // A Python exception (Ctrl-C, or raised by the progress callable) waits in this
    // thread's error indicator.
    bool pythonError = false;
};

// The library's reader on bytes given from Python; a bad image is a ValueError.
qorvex::FirmwareImage readImage(py::handle image) {
    const std::vector<uint8_t> given = bufferBytes(image, "image");
    try {
        return qorvex::readFirmwareImage(given.data(), given.size());
    } catch (const qorvex::ImageError& e) {
        throw py::value_error(e.what());
    }
}

py::tuple flash(Session& session, py::handle drive, py::object image, bool wait,
                py::object progress, bool force) {
    const uint16_t canId = toCanId(drive);
    std::vector<unsigned char> bytes;
    if (!image.is_none()) {
        const qorvex::FirmwareImage firmware = readImage(image);
        bytes = firmware.bytes;
        // The library's bound, as tornelctl words it: pages beyond the region would be
        // written over whatever follows it, or nowhere.
        constexpr uint32_t kRegion = qorvex::Uploader::kApplicationRegionBytes;
        if (bytes.size() > kRegion)
            throw py::value_error("the image is " + std::to_string(bytes.size()) +
                                  " bytes; a drive holds at most " + std::to_string(kRegion) +
                                  " bytes of firmware (" +
                                  std::to_string(kRegion / qorvex::Uploader::kPageSize) +
                                  " pages of " + std::to_string(qorvex::Uploader::kPageSize) + ")");
        // The built-in image (None) is the library's own placeholder and is not checked.
        if (!force) {
            const qorvex::VectorCheck check = qorvex::checkVectorTable(firmware);
            if (!check.ok)
                throw py::value_error("the image does not look like the drive's firmware: " +
                                      check.problem +
                                      ". The drive would not start from it; force=True writes "
                                      "it anyway");
        }
    }
    const bool hasProgress = !progress.is_none();
    if (hasProgress && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be callable");

    const Outcome outcome = session.run([&](qorvex::Kestrix& k) {
        requireConfigMode(k, "flashing");
        // The upload alone, stopped between two frames, the adapter left at 1 Mbps: what
        // qorvex.flash has always done.
        qorvex::FlashOptions options;
        options.ids = {canId};
        options.wait = wait;
        options.verify = false;
        options.restoreRate = false;
        options.stopBetweenFrames = true;
        qorvex::FlashJob job({&k}, bytes.empty() ? tornel_bin : bytes.data(),
                             bytes.empty() ? tornel_bin_len : static_cast<uint32_t>(bytes.size()),
                             options);
        UploadWatch watch(job);

        Outcome out;
        std::vector<qorvex::AdapterFlashResult> results;
        std::exception_ptr failure;
        const auto start = std::chrono::steady_clock::now();
        std::thread worker([&] {
            try {
                results = job.run();
            } catch (...) {
                failure = std::current_exception();
            }
            watch.finish();
        });

        // The worker is joined on every way out of this scope.
        struct Joiner {
            std::thread& thread;
            UploadWatch& watch;
            ~Joiner() {
                if (thread.joinable()) {
                    watch.cancel();
                    thread.join();
                }
            }
        } joiner{worker, watch};

        int32_t seen = -1;
        for (bool done = false; !done;) {
            done = watch.wait(seen);
            const int32_t pages = watch.pages();
            py::gil_scoped_acquire gil;
            if (!out.pythonError && PyErr_CheckSignals() != 0) {
                out.pythonError = true;
                watch.cancel();
            }
            if (pages < 0 || pages == seen) continue;
            seen = pages;
            if (!hasProgress || out.pythonError) continue;
            try {
                progress(pages, watch.pageCount());
            } catch (py::error_already_set& e) {
                e.restore();
                out.pythonError = true;
                watch.cancel();
            }
        }
        worker.join();
        out.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!failure && !results.empty()) {
            failure = results[0].failure;
            const qorvex::DriveFlashResult& d = results[0].drives.at(0);
            out.ok = d.updated;
            out.pagesSent = d.pagesSent;
            out.pageCount = d.pageCount;
            out.inBootloader = d.inBootloader;
        }
        if (failure && !out.pythonError) std::rethrow_exception(failure);
        return out;
    });
    if (outcome.pythonError) throw py::error_already_set();
    const std::size_t size = bytes.empty() ? tornel_bin_len : bytes.size();
    return py::make_tuple(outcome.ok, outcome.pagesSent, outcome.pageCount, size, outcome.seconds,
                          outcome.inBootloader);
}

// summarizeImage as plain values, for qorvex.read_image to put in its dataclass.
py::dict readImageSummary(py::handle image) {
    const qorvex::ImageSummary s = qorvex::summarizeImage(readImage(image));
    auto optional = [](const std::optional<uint32_t>& value) -> py::object {
        return value ? py::object(py::int_(*value)) : py::object(py::none());
    };
    py::list pages;
    for (const qorvex::PageCrc& page : s.pages) pages.append(py::make_tuple(page.address, page.crc));
    py::dict d;
    d["format"] = qorvex::imageFormatName(s.format);
    d["first_address"] = s.firstAddress;
    d["last_address"] = s.lastAddress;
    d["size"] = s.size;
    d["pages"] = pages;
    d["crc"] = s.crc;
    d["entry_point"] = optional(s.entryPoint);
    d["entry_point_from_file"] = s.entryPointFromFile;
    d["stack_pointer"] = optional(s.vectors.stackPointer);
    d["reset_address"] = optional(s.vectors.resetAddress);
    d["fits"] = s.fits;
    d["vector_table_ok"] = s.vectors.ok;
    d["problem"] = s.vectors.ok ? py::object(py::none()) : py::object(py::str(s.vectors.problem));
    return d;
}

}  // namespace

void bindFlash(py::module_& m) {
    m.def("_flash", &flash, py::arg("kestrix"), py::arg("drive"), py::arg("image").none(true),
          py::arg("wait"), py::arg("progress").none(true), py::arg("force") = false,
          "_flash(kestrix: Kestrix, drive: int | Drive, image: bytes | None, wait: bool, "
          "progress: Callable[[int, int], object] | None, force: bool = False) -> "
          "tuple[bool, int, int, int, float, bool]\n\n"
          "Uploads an image file's contents (None: the built-in one); (ok, pages_sent, "
          "page_count, image_size, seconds, in_bootloader). qorvex.flash is the public form.");
    m.def("_read_image", &readImageSummary, py::arg("image"),
          "_read_image(image: bytes) -> dict\n\n"
          "The summary of an image file's contents. qorvex.read_image is the public form.");
    m.attr("max_image_file_size") = qorvex::kMaxImageFileBytes;
    m.attr("builtin_image_size") = tornel_bin_len;
    m.attr("max_image_size") = qorvex::Uploader::kApplicationRegionBytes;
}

}  // namespace qorvex_py
