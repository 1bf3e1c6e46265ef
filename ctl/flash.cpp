// flash: the library's uploader with the built-in image or a file, on one adapter or on
// every adapter at once (a thread each), with each drive found running again afterwards
// and its version read back.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <qorvex/upload/uploader.hpp>

#include "ctl/adapter.hpp"
#include "ctl/commands.hpp"
#include "ctl/drives.hpp"
#include "ctl/image.hpp"
#include "ctl/json.hpp"
#include "ctl/status.hpp"

namespace tornelctl {
namespace {

using Clock = std::chrono::steady_clock;

// How long an updated drive has to come back running its firmware.
constexpr auto kComeBackBound = std::chrono::seconds(10);
constexpr auto kComeBackPoll = std::chrono::milliseconds(100);

struct DriveJob {
    uint16_t id = 0;
    std::optional<qorvex::version_ut> before;
    std::optional<qorvex::version_ut> after;
    bool updated = false;
    bool verified = false;
    int pagesWritten = 0;
    // The bootloader answered the detection: a failure from here on is told by its step.
    bool bootloaderAnswered = false;
    std::string error;

    DriveJob(uint16_t canId, std::optional<qorvex::version_ut> version)
        : id(canId), before(version) {}
};

// One adapter's share of the work. The worker thread writes the drives' results; the
// display reads only the atomics until the worker is joined.
struct AdapterJob {
    Adapter adapter;
    std::vector<DriveJob> drives;
    std::atomic<int> current{-1};  // index of the drive being written
    std::atomic<int> pages{0};     // its pages written so far
    std::atomic<bool> finished{false};
    bool interrupted = false;
    std::string error;  // the worker stopped early (the adapter was lost)
};

// Result lines from the workers, printed by the main thread in between progress redraws.
class Lines {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(lines_);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string versionOrUnknown(const std::optional<qorvex::version_ut>& v) {
    return v ? versionText(*v) : std::string("?");
}

std::string outcomeLine(const DriveJob& d, int pageCount) {
    const std::string from = versionOrUnknown(d.before);
    const std::string head = std::to_string(d.id) + ": ";
    if (!d.error.empty() && !d.updated && d.pagesWritten == 0 && !d.bootloaderAnswered)
        return head + d.error;
    if (!d.updated)
        return head + from + " -> ?, update failed after " + std::to_string(d.pagesWritten) +
               " of " + std::to_string(pageCount) + " pages" +
               (d.error.empty() ? "" : ": " + d.error);
    if (!d.verified) return head + from + " -> ?, written but " + d.error;
    return head + from + " \u2192 " + versionText(*d.after) + ", verified";
}

// Waits until drive `id` is listed by discovery again and its version can be read.
std::optional<qorvex::version_ut> comeBack(qorvex::Kestrix& k, uint16_t id,
                                           qorvex::KestrixBaudrate_E rate, const Context& context) {
    const auto deadline = Clock::now() + kComeBackBound;
    for (;;) {
        const std::vector<uint16_t> running = k.ping(rate);
        if (std::find(running.begin(), running.end(), id) != running.end()) {
            if (auto version = readFirmware(k, id)) return version;
        }
        if (context.stopRequested() || Clock::now() + kComeBackPoll > deadline) return std::nullopt;
        std::this_thread::sleep_for(kComeBackPoll);
    }
}

// What failed in an upload that wrote no page, or whose boot command went unanswered,
// by the uploader's step. Later pages' failures are told by the count of pages written.
std::string failedStep(const qorvex::Uploader& uploader) {
    using Step = qorvex::Uploader::Step;
    const std::string page = "page " + std::to_string(uploader.getStepPage() + 1) + " of " +
                             std::to_string(uploader.getPageCount());
    switch (uploader.getStep()) {
        case Step::Detection:
            return "its bootloader did not answer (--verbose shows the library's account)";
        case Step::PageProgram: return "its bootloader did not take the page-program command";
        case Step::PageData: return page + " was not taken: a data frame went unanswered";
        case Step::PageWrite: return page + " was not written: the drive did not confirm its CRC";
        case Step::Boot: return "its boot command went unanswered";
        case Step::Done: break;
    }
    return "";
}

void flashAdapter(AdapterJob& job, const Image& image, const Context& context, bool prefix,
                  Lines& lines) {
    qorvex::Kestrix& k = *job.adapter.kestrix;
    const qorvex::KestrixBaudrate_E rate = context.global().rate;
    const std::string name = prefix ? job.adapter.name() + " " : "";
    try {
        for (std::size_t i = 0; i < job.drives.size(); ++i) {
            DriveJob& d = job.drives[i];
            if (context.stopRequested()) {
                job.interrupted = true;
                break;
            }
            job.pages = 0;
            job.current = static_cast<int>(i);
            qorvex::Uploader uploader(&k, image.data(), image.size());
            // A stop takes effect between pages, so the page being written is written:
            // the page callback (on this thread) passes a stop request on to the
            // uploader's token once the page is done, not the signal handler at once.
            std::atomic<bool> uploadStop{false};
            uploader.setStopToken(&uploadStop);
            uploader.setPageCallback([&job, &d, &uploadStop, &context](int32_t written, int32_t) {
                d.pagesWritten = written;
                job.pages = written;
                if (context.stopRequested()) uploadStop.store(true);
            });
            d.updated = uploader.perform(d.id, context.options.wait);
            d.bootloaderAnswered = uploader.getStep() != qorvex::Uploader::Step::Detection;
            if (!d.updated && uploader.stopRequested()) {
                job.interrupted = true;
                d.error = "interrupted";
                lines.add(name + outcomeLine(d, static_cast<int>(image.pages())));
                break;
            }
            // The upload leaves the adapter at the bootloader's 1 Mbps.
            k.configKestrixBaudrate(rate, false);
            if (d.updated) {
                d.after = comeBack(k, d.id, rate, context);
                d.verified = d.after.has_value();
                if (!d.verified) {
                    d.error = "not found running again within " +
                              std::to_string(std::chrono::seconds(kComeBackBound).count()) + " s";
                    if (uploader.getStep() == qorvex::Uploader::Step::Boot)
                        d.error += " (" + failedStep(uploader) + ")";
                }
            } else if (d.pagesWritten == 0) {
                d.error = failedStep(uploader);
            }
            lines.add(name + outcomeLine(d, static_cast<int>(image.pages())));
        }
    } catch (const char* text) {
        job.error = text ? text : "unknown error";
    } catch (const std::exception& e) {
        job.error = e.what();
    }
    if (!job.error.empty()) lines.add(name + "stopped: " + job.error);
    job.finished = true;
}

std::string progressLine(const AdapterJob& job, const Image& image, bool prefix, int width) {
    const int current = job.current.load();
    const std::string name = prefix ? job.adapter.name() + " " : "";
    if (job.finished.load()) return name + "done";
    if (current < 0) return name + "starting";
    const DriveJob& d = job.drives[static_cast<std::size_t>(current)];
    const int pages = static_cast<int>(image.pages());
    const double fraction = pages > 0 ? static_cast<double>(job.pages.load()) / pages : 0;
    const std::string head = name + std::to_string(d.id) + " (" + std::to_string(current + 1) +
                             "/" + std::to_string(job.drives.size()) + ") ";
    char tail[16];
    std::snprintf(tail, sizeof tail, " %3d%%", static_cast<int>(fraction * 100));
    const int room =
        width - 1 - static_cast<int>(head.size()) - static_cast<int>(std::strlen(tail)) - 2;
    if (room < 10) return head + tail;
    const int filled = static_cast<int>(fraction * room);
    return head + "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(room - filled), '.') + "]" + tail;
}

// A word for a shell: as it is when nothing in it is special, else in single quotes.
std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./:@%+=,-") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command that finishes the drives an upload left in their bootloader: the same
// adapter, image and rate, with --wait since the drives answer no reset request now.
std::string finishCommand(const Options& o, const Adapter& adapter,
                          const std::vector<uint16_t>& ids, const Image& image) {
    const Globals& g = o.global;
    std::string command = "tornelctl";
    switch (g.link) {
        case Link::UsbDiscovery:
            // Another adapter may be the first free one next time: name this one.
            if (!adapter.serial.empty()) command += " --serial " + shellWord(adapter.serial);
            break;
        case Link::Port: command += " --port " + shellWord(g.device); break;
        case Link::Serial: command += " --serial " + shellWord(g.device); break;
        case Link::Uart:
            command += " --uart" + (g.device.empty() ? "" : " " + shellWord(g.device));
            break;
        case Link::Spi:
            command += " --spi" + (g.device.empty() ? "" : " " + shellWord(g.device));
            break;
    }
    if (g.rate != qorvex::BAUD_1M) command += " --rate " + rateText(g.rate);
    command += " flash";
    for (const uint16_t id : ids) command += " " + std::to_string(id);
    command += " --wait";
    if (!image.file.empty()) command += " --image " + shellWord(image.file);
    if (o.force) command += " --force";
    return command;
}

Json versionJson(const std::optional<qorvex::version_ut>& v) {
    return v ? Json(versionText(*v)) : Json(nullptr);
}

}  // namespace

int flashCommand(Context& context) {
    const Options& o = context.options;
    Console& out = context.console;
    const qorvex::KestrixBaudrate_E rate = context.global().rate;
    // Checked before any adapter is opened: a bad image sends nothing.
    const Image image = loadImage(o.image, context.stopCheck(), o.force);

    std::vector<std::unique_ptr<AdapterJob>> jobs;
    if (o.allAdapters) {
        for (Adapter& adapter : openAllAdapters(context.global(), rate)) {
            jobs.push_back(std::make_unique<AdapterJob>());
            jobs.back()->adapter = std::move(adapter);
        }
    } else {
        jobs.push_back(std::make_unique<AdapterJob>());
        jobs.back()->adapter = openAdapter(context.global(), rate);
    }
    const bool prefix = jobs.size() > 1;

    // The drives and their versions before: all found before anything is written.
    std::vector<uint16_t> missing = o.ids;
    for (auto& job : jobs) {
        checkStop(context);
        qorvex::Kestrix& k = *job->adapter.kestrix;
        if (o.all) {
            for (const uint16_t id : k.ping(rate))
                job->drives.push_back(DriveJob(id, readFirmware(k, id)));
            continue;
        }
        for (const uint16_t id : o.ids) {
            // A drive waiting in its bootloader answers no register read: it is taken on trust.
            if (o.wait) {
                job->drives.push_back(DriveJob(id, std::nullopt));
                continue;
            }
            if (const auto version = readFirmware(k, id)) {
                job->drives.push_back(DriveJob(id, version));
                missing.erase(std::remove(missing.begin(), missing.end(), id), missing.end());
            }
        }
    }
    if (o.wait) missing.clear();
    if (!missing.empty()) {
        std::string list;
        for (const uint16_t id : missing) list += (list.empty() ? "" : ", ") + std::to_string(id);
        throw operationFailed(
            (missing.size() == 1 ? "drive " : "drives ") + list + " did not answer at " +
            rateText(rate) + ": nothing was written ('tornelctl list --scan' looks at every rate)");
    }
    std::size_t total = 0;
    for (const auto& job : jobs) total += job->drives.size();
    if (total == 0)
        throw operationFailed(
            "no drive answered at " + rateText(rate) +
            ": nothing was written ('tornelctl list --scan' looks at every rate)");

    Json doc = document("flash");
    doc["ok"] = true;
    doc["image"] = {{"source", image.file.empty() ? "built-in" : "file"},
                    {"file", image.file.empty() ? Json(nullptr) : Json(image.file)},
                    {"format", qorvex::imageFormatName(image.firmware.format)},
                    {"bytes", image.size()},
                    {"pages", image.pages()}};
    doc["dry_run"] = o.dryRun;
    doc["wait"] = o.wait;

    if (o.dryRun) {
        out.result("Would write " + image.describe() + " to:");
        Json adapters = Json::array();
        for (const auto& job : jobs) {
            std::string line = "  " + (prefix ? job->adapter.name() + ": " : std::string());
            Json drives = Json::array();
            for (const DriveJob& d : job->drives) {
                if (!drives.empty()) line += ", ";
                line += std::to_string(d.id) + " (" +
                        (d.before ? versionText(*d.before) : "in its bootloader") + ")";
                drives.push_back({{"id", d.id}, {"before", versionJson(d.before)}});
            }
            out.result(line);
            Json entry = adapterJson(job->adapter);
            entry["drives"] = drives;
            entry["error"] = nullptr;
            adapters.push_back(entry);
        }
        out.info("Nothing was written (--dry-run).");
        // The fields of a run, so that a reader of either needs no second schema.
        doc["elapsed_s"] = 0.0;
        doc["adapters"] = adapters;
        doc["verified"] = Json::array();
        doc["failed"] = Json::array();
        out.document(serialized(doc));
        return kDone;
    }

    out.info("Writing " + image.describe() + " into " + std::to_string(total) +
             (total == 1 ? " drive" : " drives") +
             (prefix ? " on " + std::to_string(jobs.size()) + " adapters" : "") + ".");
    const Clock::time_point start = Clock::now();
    Lines lines;
    std::vector<std::thread> workers;
    for (auto& job : jobs)
        workers.emplace_back(flashAdapter, std::ref(*job), std::cref(image), std::cref(context),
                             prefix, std::ref(lines));

    const bool live = out.terminal() && !out.json() && !out.quiet();
    std::size_t drawn = 0;
    auto allFinished = [&] {
        for (const auto& job : jobs)
            if (!job->finished.load()) return false;
        return true;
    };
    for (bool last = false; !last;) {
        last = allFinished();
        const std::vector<std::string> done = lines.take();
        if (!live) {
            // Not a terminal: the result lines alone.
            for (const std::string& line : done) out.info(line);
            if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // The progress bars stay below the result lines: clear them, print what came,
        // draw them again.
        std::string frame = drawn > 0 ? "\x1b[" + std::to_string(drawn) + "A\x1b[J" : "";
        for (const std::string& line : done) frame += "\r\x1b[2K" + line + "\n";
        drawn = 0;
        if (!last) {
            for (const auto& job : jobs) {
                frame += "\r\x1b[2K" + progressLine(*job, image, prefix, out.width()) + "\n";
                ++drawn;
            }
        }
        out.raw(frame);
        if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& worker : workers) worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    Json adapters = Json::array();
    std::vector<uint16_t> good, bad;
    // Drives whose bootloader took the upload that then failed or was stopped: they wait
    // there, without a whole application, until an upload with --wait finishes them.
    struct Left {
        std::vector<uint16_t> ids;
        std::string command;
    };
    std::vector<Left> leftBehind;
    Json waiting = Json::array();
    bool interrupted = false;
    for (const auto& job : jobs) {
        interrupted = interrupted || job->interrupted;
        Json drives = Json::array();
        std::vector<uint16_t> left;
        for (const DriveJob& d : job->drives) {
            (d.verified ? good : bad).push_back(d.id);
            if (!d.updated && d.bootloaderAnswered) left.push_back(d.id);
            drives.push_back({{"id", d.id},
                              {"before", versionJson(d.before)},
                              {"after", versionJson(d.after)},
                              {"updated", d.updated},
                              {"verified", d.verified},
                              {"pages_written", d.pagesWritten},
                              {"error", d.error.empty() ? Json(nullptr) : Json(d.error)}});
        }
        if (!left.empty()) {
            leftBehind.push_back({left, finishCommand(o, job->adapter, left, image)});
            waiting.push_back({{"ids", left}, {"command", leftBehind.back().command}});
        }
        Json entry = adapterJson(job->adapter);
        entry["drives"] = drives;
        entry["error"] = job->error.empty() ? Json(nullptr) : Json(job->error);
        adapters.push_back(entry);
    }
    doc["elapsed_s"] = std::round(elapsed * 1000) / 1000;
    doc["adapters"] = adapters;
    doc["verified"] = good;
    doc["failed"] = bad;
    doc["ok"] = bad.empty();
    doc["in_bootloader"] = waiting;

    auto idList = [](const std::vector<uint16_t>& ids) {
        std::string text;
        for (const uint16_t id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
        return text;
    };
    char took[32];
    std::snprintf(took, sizeof took, "%.1f s", elapsed);
    if (!good.empty())
        out.info(out.paint("Updated and verified:", Paint::Good) + " " + idList(good) + " (" +
                 took + ")");
    if (!bad.empty())
        out.info(out.paint("Not updated or not verified:", Paint::Bad) + " " + idList(bad));

    int status = bad.empty() ? kDone : kFailed;
    std::string failure;
    if (interrupted && context.stopRequested()) {
        doc["interrupted"] = true;
        status = interruptedStatus(context.stopSignal());
        failure = "interrupted";
    } else if (!bad.empty()) {
        failure = std::to_string(bad.size()) + " of " + std::to_string(total) +
                  (total == 1 ? " drive was" : " drives were") + " not updated and verified";
    }
    if (!failure.empty()) {
        out.error(failure);
        doc["ok"] = false;
        doc["error"] = {{"status", status}, {"message", failure}};
    }
    for (const Left& left : leftBehind)
        out.error((left.ids.size() == 1 ? "drive " + idList(left.ids) + " was left in its"
                                        : "drives " + idList(left.ids) + " were left in their") +
                  " bootloader; this finishes " + (left.ids.size() == 1 ? "it" : "them") + ": " +
                  left.command);
    out.document(serialized(doc));
    return status;
}

}  // namespace tornelctl
