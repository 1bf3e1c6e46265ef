// flash: the library's flash job with the built-in image or a file, on one adapter or on
// every adapter at once; this file finds the options, draws the progress and words the
// results.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <qorvex/upload/flash_job.hpp>

#include "ctl/adapter.hpp"
#include "ctl/commands.hpp"
#include "ctl/drives.hpp"
#include "ctl/image.hpp"
#include "ctl/json.hpp"
#include "ctl/status.hpp"

namespace tornelctl {
namespace {

using Clock = std::chrono::steady_clock;
using qorvex::DriveFlashResult;

// Where one adapter's run stands, for the progress bar: written by the job's thread for
// that adapter (through the callbacks), read by the main thread.
struct AdapterView {
    // Starts at -1, which progressLine shows as "starting"; after that it holds the drive index
    // from the latest progress callback, an index into the plan's drive list for this adapter.
    std::atomic<int> current{-1};  // index of the drive being written
    // Compared with image.pages() to give the bar's fraction; it is not reset between drives, so
    // the next progress callback replaces it.
    std::atomic<int> pages{0};     // its pages written so far
    // Set only by the adapter-done callback; the main loop stops redrawing once every adapter's
    // flag is set.
    std::atomic<bool> finished{false};
};

// Result lines from the workers, printed by the main thread in between progress redraws.
class Lines {
public:
    // Called from the job's threads by the drive-done and adapter-done callbacks; the mutex keeps
    // these calls from overlapping take on the main thread.
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returning by move leaves lines_ empty, so each line is handed out exactly once.
        return std::move(lines_);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string versionOrUnknown(const std::optional<qorvex::version_ut>& v) {
    // A drive found only in its bootloader has no version, so "?" stands in the outcome line.
    return v ? versionText(*v) : std::string("?");
}

// What failed in an upload that wrote no page, or whose boot command went unanswered,
// by the step the upload reached. Later pages' failures are told by the count of pages
// written.
std::string failedStep(const DriveFlashResult& d) {
    using Step = qorvex::Uploader::Step;
    // stepPage counts from zero: stepPage 4 with pageCount 43 gives "page 5 of 43".
    const std::string page = "page " + std::to_string(d.stepPage + 1) + " of " +
                             std::to_string(d.pageCount);
    switch (d.step) {
        case Step::Detection:
            return "its bootloader did not answer (--verbose shows the library's account)";
        case Step::PageProgram: return "its bootloader did not take the page-program command";
        case Step::PageData: return page + " was not taken: a data frame went unanswered";
        case Step::PageWrite: return page + " was not written: the drive did not confirm its CRC";
        case Step::Boot: return "its boot command went unanswered";
        // Done names no failure, so it falls to the empty text below.
        case Step::Done: break;
    }
    return "";
}

// The drive's error as the outcome line and the document give it; empty when none.
std::string driveError(const DriveFlashResult& d, const qorvex::FlashOptions& options) {
    // An interrupted drive is reported as such whatever else its result says.
    if (d.interrupted) return "interrupted";
    // Pages were written but the drive was not found running: with a comeBackBound of 10 s the
    // text is "not found running again within 10 s"; the cast truncates, so 10.9 s also reads 10.
    if (d.updated && !d.verified) {
        std::string error =
            "not found running again within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.comeBackBound)
                               .count()) +
            " s";
        // The step detail is added only when the upload stopped at the boot command.
        if (d.step == qorvex::Uploader::Step::Boot) error += " (" + failedStep(d) + ")";
        return error;
    }
    // Only a failure before the first page is worded by its step; a drive that wrote some pages
    // gets an empty error here and outcomeLine reports its page count.
    if (d.started && !d.updated && d.pagesWritten == 0) return failedStep(d);
    return "";
}

// Picks one of four forms: the error alone, a failed update with its page count, a write that was
// not verified, or the verified form with both versions.
std::string outcomeLine(const DriveFlashResult& d, const std::string& error, int pageCount) {
    const std::string from = versionOrUnknown(d.before);
    const std::string head = std::to_string(d.id) + ": ";
    // Nothing written and the drive not left in its bootloader gives "12: its boot command went
    // unanswered"-style lines, with no version arrow.
    if (!error.empty() && !d.updated && d.pagesWritten == 0 && !d.inBootloader)
        return head + error;
    // A partial upload reads "12: 1.2.3 -> ?, update failed after 5 of 43 pages", followed by ":
    // error" when driveError gave one.
    if (!d.updated)
        return head + from + " -> ?, update failed after " + std::to_string(d.pagesWritten) +
               " of " + std::to_string(pageCount) + " pages" + (error.empty() ? "" : ": " + error);
    // Here driveError always returned text, either the come-back bound or "interrupted".
    if (!d.verified) return head + from + " -> ?, written but " + error;
    // Relies on after holding a value whenever the drive is verified.
    return head + from + " \u2192 " + versionText(*d.after) + ", verified";
}

// Gives one adapter's bar line, or "done"/"starting". The bar's room is the width less one column,
// the head, the percent tail and two brackets. For example, with width 80, a 9-character head and
// the 5-character tail " 42%", room is 80-1-9-5-2 = 63 and filled is 26.
std::string progressLine(const AdapterView& view, const qorvex::AdapterFlashResult& planned,
                         const std::string& name, const Image& image, int width) {
    // Loaded once, so the index used for the drive and for the count comes from a single update.
    const int current = view.current.load();
    // finished is tested first, so a finished adapter shows "done" even though current still holds
    // its last drive.
    if (view.finished.load()) return name + "done";
    if (current < 0) return name + "starting";
    const DriveFlashResult& d = planned.drives[static_cast<std::size_t>(current)];
    const int pages = static_cast<int>(image.pages());
    // An empty image would divide by zero, so its fraction is 0.
    const double fraction = pages > 0 ? static_cast<double>(view.pages.load()) / pages : 0;
    const std::string head = name + std::to_string(d.id) + " (" + std::to_string(current + 1) +
                             "/" + std::to_string(planned.drives.size()) + ") ";
    char tail[16];
    // The cast truncates, so 99.9% shows as 99% until the fraction reaches 1.
    std::snprintf(tail, sizeof tail, " %3d%%", static_cast<int>(fraction * 100));
    const int room =
        width - 1 - static_cast<int>(head.size()) - static_cast<int>(std::strlen(tail)) - 2;
    // Below ten columns the bar is dropped and only the head and percentage remain.
    if (room < 10) return head + tail;
    const int filled = static_cast<int>(fraction * room);
    return head + "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(room - filled), '.') + "]" + tail;
}

// A word for a shell: as it is when nothing in it is special, else in single quotes.
std::string shellWord(const std::string& word) {
    // An empty word is never plain, so it comes out as ''.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./:@%+=,-") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command that finishes the drives an upload left in their bootloader: the same
// adapter, image and rate, with --wait since the drives answer no reset request now.
std::string finishCommand(const Options& o, const Adapter& adapter,
                          const std::vector<uint16_t>& ids, const Image& image) {
    const Globals& g = o.global;
    std::string command = "tornelctl";
    // Rebuilds the same link option the user gave, so the command reaches the same adapter.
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
    // The rate is written only when it is not the 1M default.
    if (g.rate != qorvex::BAUD_1M) command += " --rate " + rateText(g.rate);
    command += " flash";
    // Only the drives left in their bootloader are named, not every drive of the run.
    for (const uint16_t id : ids) command += " " + std::to_string(id);
    command += " --wait";
    // The built-in image has no file, and an empty --image loads it, so the option is left out.
    if (!image.file.empty()) command += " --image " + shellWord(image.file);
    // Carried over so that an image that needed --force is not refused by the vector-table check.
    if (o.force) command += " --force";
    return command;
}

// The items written out one after another with `separator` between them.
template <typename Items>
std::string joined(const Items& items, const char* separator) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += separator;
        // Chosen at compile time: numeric items such as the uint16_t ids go through to_string,
        // while strings are appended as they are.
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(item)>>)
            text += std::to_string(item);
        else
            text += item;
    }
    return text;
}

Json versionJson(const std::optional<qorvex::version_ut>& v) {
    return v ? Json(versionText(*v)) : Json(nullptr);
}

}  // namespace

// Loads the image, opens the adapters and asks the job to plan. It then either lists the plan (dry
// run) or runs the job on a thread while this thread prints result lines and progress bars. Last,
// it turns the per-adapter results into summary lines, finish commands, an exit status and the
// document.
int flashCommand(Context& context) {
    const Options& o = context.options;
    Console& out = context.console;
    const qorvex::KestrixBaudrate_E rate = context.global().rate;
    // Checked before any adapter is opened: a bad image sends nothing.
    const Image image = loadImage(o.image, context.stopCheck(), o.force);

    std::vector<Adapter> adapters;
    if (o.allAdapters) {
        adapters = openAllAdapters(context.global(), rate);
    } else {
        adapters.push_back(openAdapter(context.global(), rate));
    }
    // An adapter's name prefixes lines only when there are several adapters.
    const bool prefix = adapters.size() > 1;
    auto nameOf = [&](std::size_t k) {
        return prefix ? adapters[k].name() + " " : std::string();
    };

    // The job gets raw pointers into adapters, so that vector must not change while the job runs.
    std::vector<qorvex::Kestrix*> kestrixes;
    for (Adapter& adapter : adapters) kestrixes.push_back(adapter.kestrix.get());
    qorvex::FlashOptions options;
    options.ids = o.ids;
    options.all = o.all;
    options.wait = o.wait;
    options.rate = rate;
    qorvex::FlashJob job(kestrixes, image.data(), image.size(), options);
    // Lets the job ask whether the user requested a stop.
    job.setCancelCallback([&context] { return context.stopRequested(); });

    // The drives and their versions before: all found before anything is written.
    const qorvex::FlashPlan& plan = job.prepare();
    if (plan.interrupted) checkStop(context);
    // Any requested drive that did not answer stops the command before anything is written.
    // Missing ids 3 and 7 give "drives 3, 7 did not answer at ...".
    if (!plan.missing.empty()) {
        throw operationFailed(
            (plan.missing.size() == 1 ? "drive " : "drives ") + joined(plan.missing, ", ") +
            " did not answer at " + rateText(rate) +
            ": nothing was written ('tornelctl list --scan' looks at every rate)");
    }
    const std::size_t total = plan.driveCount();
    // Finding no drive at all is also a failure.
    if (total == 0)
        throw operationFailed(
            "no drive answered at " + rateText(rate) +
            ": nothing was written ('tornelctl list --scan' looks at every rate)");

    Json doc = document("flash");
    // Provisional; the run's outcome below can set it to false.
    doc["ok"] = true;
    doc["image"] = {{"source", image.file.empty() ? "built-in" : "file"},
                    {"file", image.file.empty() ? Json(nullptr) : Json(image.file)},
                    {"format", qorvex::imageFormatName(image.firmware.format)},
                    {"bytes", image.size()},
                    {"pages", image.pages()}};
    doc["dry_run"] = o.dryRun;
    doc["wait"] = o.wait;

    // The dry run fills the same fields as a real run, with empty verified and failed lists and a
    // null error.
    if (o.dryRun) {
        out.result("Would write " + image.describe() + " to:");
        Json entries = Json::array();
        for (std::size_t k = 0; k < adapters.size(); ++k) {
            std::string line = "  " + (prefix ? adapters[k].name() + ": " : std::string());
            Json drives = Json::array();
            for (const DriveFlashResult& d : plan.adapters[k].drives) {
                if (!drives.empty()) line += ", ";
                // A drive without a version before is listed as "in its bootloader".
                line += std::to_string(d.id) + " (" +
                        (d.before ? versionText(*d.before) : "in its bootloader") + ")";
                drives.push_back({{"id", d.id}, {"before", versionJson(d.before)}});
            }
            out.result(line);
            Json entry = adapterJson(adapters[k]);
            entry["drives"] = drives;
            entry["verified"] = Json::array();
            entry["failed"] = Json::array();
            entry["error"] = nullptr;
            entries.push_back(entry);
        }
        out.info("Nothing was written (--dry-run).");
        // The fields of a run, so that a reader of either needs no second schema.
        doc["elapsed_s"] = 0.0;
        doc["adapters"] = entries;
        doc["verified"] = Json::array();
        doc["failed"] = Json::array();
        out.document(serialized(doc));
        return kDone;
    }

    out.info("Writing " + image.describe() + " into " + std::to_string(total) +
             (total == 1 ? " drive" : " drives") +
             (prefix ? " on " + std::to_string(adapters.size()) + " adapters" : "") + ".");
    // Sized before the job starts; the callbacks index it by adapter and never resize it.
    std::vector<AdapterView> views(adapters.size());
    Lines lines;
    // Runs on the job's threads and only stores into the atomics the main thread reads.
    job.setProgressCallback([&views](const qorvex::FlashProgress& p) {
        views[p.adapter].pages = p.pagesWritten;
        views[p.adapter].current = static_cast<int>(p.drive);
    });
    // Each finished drive's line is worded on the worker thread and queued for the main thread to
    // print.
    job.setDriveDoneCallback([&](std::size_t k, const DriveFlashResult& d) {
        lines.add(nameOf(k) + outcomeLine(d, driveError(d, options), static_cast<int>(image.pages())));
    });
    job.setAdapterDoneCallback([&](std::size_t k, const qorvex::AdapterFlashResult& result) {
        if (!result.error.empty()) lines.add(nameOf(k) + "stopped: " + result.error);
        // Set after the stopped line is queued, so a main-thread pass that sees every flag set
        // also finds that line.
        views[k].finished = true;
    });

    const Clock::time_point start = Clock::now();
    std::vector<qorvex::AdapterFlashResult> results;
    // results is written only by this thread and read only after join.
    std::thread runner([&job, &results] { results = job.run(); });

    // Bars are drawn only on a terminal, and not in JSON or quiet mode.
    const bool live = out.terminal() && !out.json() && !out.quiet();
    std::size_t drawn = 0;
    auto allFinished = [&] {
        for (const AdapterView& view : views)
            if (!view.finished.load()) return false;
        return true;
    };
    // Once every adapter is finished, one more pass flushes the remaining lines and the loop ends.
    for (bool last = false; !last;) {
        // Read before take, so lines queued before the last finished flag are printed in this
        // pass.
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
        // On the last pass no bars are drawn again, so the erased bars leave only result lines.
        if (!last) {
            for (std::size_t k = 0; k < views.size(); ++k) {
                frame += "\r\x1b[2K" +
                         progressLine(views[k], plan.adapters[k], nameOf(k), image, out.width()) +
                         "\n";
                ++drawn;
            }
        }
        out.raw(frame);
        if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Joined before results is read.
    runner.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    Json entries = Json::array();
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
    // Per adapter, "10 11" or "10 11 on /dev/ttyACM0 (KX0001)" when there are several.
    std::vector<std::string> goodGroups, badGroups;
    // Turns ids and an adapter index into "10 11", or "10 11 on NAME" when there are several
    // adapters.
    auto group = [&](const std::vector<uint16_t>& ids, std::size_t k) {
        return joined(ids, " ") + (prefix ? " on " + adapters[k].name() : std::string());
    };
    for (std::size_t k = 0; k < results.size(); ++k) {
        const qorvex::AdapterFlashResult& result = results[k];
        interrupted = interrupted || result.interrupted;
        Json drives = Json::array();
        for (const DriveFlashResult& d : result.drives) {
            const std::string error = driveError(d, options);
            drives.push_back({{"id", d.id},
                              {"before", versionJson(d.before)},
                              {"after", versionJson(d.after)},
                              {"updated", d.updated},
                              {"verified", d.verified},
                              {"pages_written", d.pagesWritten},
                              {"error", error.empty() ? Json(nullptr) : Json(error)}});
        }
        const std::vector<uint16_t> verified = result.verifiedIds();
        const std::vector<uint16_t> failed = result.failedIds();
        good.insert(good.end(), verified.begin(), verified.end());
        bad.insert(bad.end(), failed.begin(), failed.end());
        if (!verified.empty()) goodGroups.push_back(group(verified, k));
        if (!failed.empty()) badGroups.push_back(group(failed, k));
        // Each adapter with drives left in their bootloader gets its own finish command, since the
        // link option differs by adapter.
        const std::vector<uint16_t> left = result.leftInBootloader();
        if (!left.empty()) {
            leftBehind.push_back({left, finishCommand(o, adapters[k], left, image)});
            waiting.push_back({{"ids", left}, {"command", leftBehind.back().command}});
        }
        Json entry = adapterJson(adapters[k]);
        entry["drives"] = drives;
        entry["verified"] = verified;
        entry["failed"] = failed;
        entry["error"] = result.error.empty() ? Json(nullptr) : Json(result.error);
        entries.push_back(entry);
    }
    // Rounded to milliseconds: 12.34567 s becomes 12.346.
    doc["elapsed_s"] = std::round(elapsed * 1000) / 1000;
    doc["adapters"] = entries;
    doc["verified"] = good;
    doc["failed"] = bad;
    doc["ok"] = bad.empty();
    doc["in_bootloader"] = waiting;

    char took[32];
    std::snprintf(took, sizeof took, "%.1f s", elapsed);
    if (!good.empty())
        out.info(out.paint("Updated and verified:", Paint::Good) + " " + joined(goodGroups, "; ") +
                 " (" + took + ")");
    if (!bad.empty())
        out.info(out.paint("Not updated or not verified:", Paint::Bad) + " " +
                 joined(badGroups, "; "));

    int status = bad.empty() ? kDone : kFailed;
    std::string failure;
    // A stop counts as the failure only if the job reports an interruption and a stop was
    // requested; otherwise the count of bad drives decides.
    if (interrupted && context.stopRequested()) {
        doc["interrupted"] = true;
        status = interruptedStatus(context.stopSignal());
        failure = "interrupted";
    } else if (!bad.empty()) {
        // For example "2 of 5 drives were not updated and verified".
        failure = std::to_string(bad.size()) + " of " + std::to_string(total) +
                  (total == 1 ? " drive was" : " drives were") + " not updated and verified";
    }
    if (!failure.empty()) {
        out.error(failure);
        doc["ok"] = false;
        doc["error"] = {{"status", status}, {"message", failure}};
    }
    // Printed after the failure line, one line per adapter, each with a command to paste.
    for (const Left& left : leftBehind)
        out.error((left.ids.size() == 1
                       ? "drive " + joined(left.ids, " ") + " was left in its"
                       : "drives " + joined(left.ids, " ") + " were left in their") +
                  " bootloader; this finishes " + (left.ids.size() == 1 ? "it" : "them") + ": " +
                  left.command);
    // The document is written last, after every text line.
    out.document(serialized(doc));
    return status;
}

}  // namespace tornelctl
