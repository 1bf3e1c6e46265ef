// watch: the library's update loop with the given drives, shown live and recorded.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ctl/adapter.hpp"
#include "ctl/commands.hpp"
#include "ctl/drives.hpp"
#include "ctl/files.hpp"
#include "ctl/json.hpp"
#include "ctl/recorder.hpp"
#include "ctl/registers.hpp"
#include "ctl/status.hpp"
#include "ctl/watch.hpp"

namespace tornelctl {
namespace {

using Clock = std::chrono::steady_clock;

// Gives microseconds on CLOCK_MONOTONIC, which wall-clock changes do not move: 12 s and
// 345,678,901 ns gives 12,345,678.
int64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Per drive, written by the loop's decoding thread in the response callback.
struct LoopTap {
    // Null unless a CSV file or a chart was asked for; the callback then only counts answers.
    Recorder* recorder = nullptr;
    // Set just before the loop begins, so every sample time is measured from the loop's start.
    int64_t startUs = 0;
    // Decoded answers per drive, in loop order. Read by others after the loop is joined.
    std::vector<uint32_t> cycles;
    // The time of the cycle being decoded, taken at its first drive.
    int64_t cycleUs = 0;
};

// These modes take the target as a position; every other mode takes it as a velocity.
bool isPositionMode(qorvex::TornelMode_E mode) {
    return mode == qorvex::POSITION_PID || mode == qorvex::POSITION_PROFILE ||
           mode == qorvex::IMPEDANCE || mode == qorvex::IMPEDANCE_ALT;
}

// Rounds to the given number of decimals: fixed(1.23456f, 4) gives "1.2346".
std::string fixed(float v, int decimals) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(v));
    return buffer;
}

// Gives four upper-case hex digits after 0x, for example "0x0A3F". That is six characters, the
// STATUS column's width.
std::string statusText(uint16_t word) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%04X", word);
    return buffer;
}

// A column of the live table. Numbers are right-aligned under their headings, text
// (status word, mode) left-aligned.
struct Column {
    std::string heading;
    // This is a minimum; liveTable raises it to the heading's visible width.
    std::size_t width;
    bool left;
    // 0: always shown; otherwise the column goes when the terminal is too narrow, the
    // highest first.
    int dropRank;
};

// Adds the register's unit after a space. With an empty unit the bare name is used.
std::string heading(const char* name, qorvex::TornelReg_E reg) {
    const std::string unit = unitOf(reg);
    return unit.empty() ? name : std::string(name) + " " + unit;
}

// Two spaces go between neighbouring shown columns; layoutWidth counts them.
constexpr const char* kGap = "  ";

// Adds the shown widths and one gap between each pair: shown columns of 4, 6 and 4 give 14 + 2 × 2
// = 18. With nothing shown the width is 0.
std::size_t layoutWidth(const std::vector<Column>& columns, const std::vector<bool>& shown) {
    std::size_t total = 0, count = 0;
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (shown[i]) {
            total += columns[i].width;
            ++count;
        }
    return count == 0 ? 0 : total + (count - 1) * std::char_traits<char>::length(kGap);
}

// Takes one cell per column, hidden columns included, and skips the hidden ones. A cell wider than
// its column gets no padding and is not cut here; cutToWidth cuts the whole line later.
std::string joined(const std::vector<Column>& columns, const std::vector<bool>& shown,
                   const std::vector<std::string>& cells) {
    std::string line;
    bool first = true;
    // Finds the last shown column, whose left-aligned cell gets no padding, so a line does not end
    // in spaces.
    std::size_t last = 0;
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (shown[i]) last = i;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!shown[i]) continue;
        if (!first) line += kGap;
        first = false;
        // Width is measured with visibleWidth rather than byte count, so painted or multi-byte
        // text still lines up.
        const std::size_t used = visibleWidth(cells[i]);
        const std::string pad(used < columns[i].width ? columns[i].width - used : 0, ' ');
        if (columns[i].left)
            line += i == last ? cells[i] : cells[i] + pad;
        else
            line += pad + cells[i];
    }
    return line;
}

}  // namespace

std::vector<std::string> liveTable(int cyclesPerS, double elapsedS, const std::vector<LiveRow>& rows,
                                   int width, int height, const Console& console) {
    // The MODE column is at least as wide as its heading and grows to the longest mode name among
    // the rows.
    std::size_t modeWidth = 4;
    for (const LiveRow& row : rows) modeWidth = std::max(modeWidth, visibleWidth(row.mode));
    std::vector<Column> columns = {
        {"ID", 4, false, 0},
        {heading("POSITION", qorvex::TornelReg_E::position), 11, false, 1},
        {heading("VELOCITY", qorvex::TornelReg_E::velocity), 11, false, 2},
        {heading("TORQUE", qorvex::TornelReg_E::torque), 8, false, 3},
        {heading("TEMP", qorvex::TornelReg_E::temperature), 4, false, 4},
        {"STATUS", 6, true, 0},
        {"MODE", modeWidth, true, 0},
    };
    for (Column& c : columns) c.width = std::max(c.width, visibleWidth(c.heading));

    // A width of 0 or less counts as 1, so such a terminal keeps only the rank-0 columns and every
    // line is cut to one column.
    const std::size_t columnsWide = static_cast<std::size_t>(std::max(width, 1));
    std::vector<bool> shown(columns.size(), true);
    // Columns are dropped one rank at a time, TEMP first and POSITION last, until the layout fits.
    // With no units and 4-character modes the full table is 48 + 6 × 2 = 60 wide, and a width of
    // 55 drops only TEMP, giving 44 + 5 × 2 = 54.
    for (int rank = 4; rank > 0 && layoutWidth(columns, shown) > columnsWide; --rank)
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i].dropRank == rank) shown[i] = false;

    std::vector<std::string> lines;
    char head[160];
    std::snprintf(head, sizeof head, "loop %d cycles/s   %.1f s   Ctrl-C ends", cyclesPerS, elapsedS);
    lines.push_back(head);
    std::vector<std::string> headings;
    for (const Column& c : columns) headings.push_back(c.heading);
    // The heading line is built from the same column widths and shown mask as the rows, so
    // headings stay over their values.
    lines.push_back(console.paint(joined(columns, shown, headings), Paint::Heading));
    for (const LiveRow& row : rows) {
        const qorvex::Tornel::State& s = row.state;
        lines.push_back(joined(columns, shown,
                               {std::to_string(row.id), fixed(s.position, 4), fixed(s.velocity, 4),
                                fixed(s.torque, 3), std::to_string(s.temperature),
                                statusText(s.statusWord), row.mode}));
    }

    // The cursor ends on the line below the table: a table of height - 1 lines is the
    // most that can be redrawn without scrolling.
    if (height > 0 && lines.size() > static_cast<std::size_t>(std::max(height - 1, 1))) {
        // The room is height − 1 lines, with 1 as the least. For example, height 6 with 10 drives
        // gives 12 lines and a room of 5: four lines stay, which are the loop line, the headings
        // and 2 drives, and a fifth line counts the 8 drives left out.
        const std::size_t room = static_cast<std::size_t>(std::max(height - 1, 1));
        // With fewer than 3 lines of room, the table is simply cut and no count line is added.
        if (room >= 3) {
            const std::size_t hidden = lines.size() - (room - 1);
            lines.resize(room - 1);
            lines.push_back("(" + std::to_string(hidden) + (hidden == 1 ? " more drive" : " more drives") +
                            ": the terminal is too short to show them)");
        } else {
            lines.resize(room);
        }
    }
    // Every line is cut to the width, the count line and the loop line included, so none of them
    // wraps.
    for (std::string& line : lines) line = cutToWidth(line, columnsWide);
    return lines;
}

namespace {

// The live table of the drives as the loop last decoded them.
std::vector<std::string> tableLines(qorvex::Kestrix& k, const std::vector<uint16_t>& ids,
                                    double elapsedS, const Console& console) {
    std::vector<LiveRow> rows;
    // Reads the state and mode each drive last decoded; the cycles per second come from the
    // adapter's own count.
    for (const uint16_t id : ids) {
        const qorvex::Tornel& drive = k.getTornelFromList(id);
        rows.push_back({id, drive.getState(), modeName(drive.getControlMode())});
    }
    return liveTable(k.getActualCommunicationFrequency(), elapsedS, rows, console.width(),
                     console.height(), console);
}

}  // namespace

// The steps go in this order: check the command line and output files, open the adapter and list
// the drives, hook the decode callbacks, set mode, targets and enables, run and show the loop, end
// it and disable the drives, then write the files and report. The exit status is kDone, kFailed,
// or 128 + the signal number for a clean stop.
int watchCommand(Context& context) {
    const Options& o = context.options;
    Console& out = context.console;
    const std::vector<uint16_t>& ids = o.ids;

    // Everything that can be wrong with the command line is found before the adapter.
    // The files take the places of what their paths name only once the loop has run.
    if (!o.plot.empty()) {
        // The chart path is checked before any file or adapter is opened, so a bad path fails as a
        // usage error with nothing sent.
        const std::string problem = chartPathProblem(o.plot);
        if (!problem.empty()) throw usageError(problem);
    }
    std::optional<OutputFile> csv, plot;
    // The output files are made before the adapter is opened, so a file that cannot be used stops
    // the command before anything reaches a drive.
    if (!o.csv.empty()) csv.emplace(o.csv, "CSV file", context.stopCheck());
    if (!o.plot.empty()) plot.emplace(o.plot, "chart", context.stopCheck());
    // Compares every pair of ids and names the first repeat: ids 3, 5, 3 give "drive 3 is given
    // twice".
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = i + 1; j < ids.size(); ++j)
            if (ids[i] == ids[j])
                throw usageError("drive " + std::to_string(ids[i]) + " is given twice");
    if (ids.size() > static_cast<std::size_t>(qorvex::Kestrix::kMaxTornels))
        throw usageError("the update loop takes at most " +
                         std::to_string(qorvex::Kestrix::kMaxTornels) + " drives");

    Adapter adapter = openAdapter(context.global(), context.global().rate);
    qorvex::Kestrix& k = *adapter.kestrix;
    for (const uint16_t id : ids) {
        // A stop request is checked before each drive is listed, so Ctrl-C during set-up ends
        // before the next one.
        checkStop(context);
        listDrive(k, id);
    }

    // A descriptor of -1 means there is no CSV file, and the second argument says whether to keep
    // the series for the chart.
    Recorder recorder(csv ? csv->fd() : -1, plot.has_value(), ids, context.stopCheck());
    LoopTap tap;
    tap.recorder = csv || plot ? &recorder : nullptr;
    // There is one counter per drive at the drive's index, so the index captured by each callback
    // is always valid.
    tap.cycles.assign(ids.size(), 0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        qorvex::Tornel& drive = k.getTornelFromList(ids[i]);
        // Runs on the loop's decoding thread after each answer of this drive is decoded.
        drive.setResponseCallback([&tap, &drive, i] {
            // Only the first drive stamps the time, so all samples of one cycle share that cycle's
            // time.
            if (i == 0) tap.cycleUs = monotonicUs() - tap.startUs;
            // The counter is incremented before it is read, so the first decoded answer is cycle
            // 1.
            const uint32_t cycle = ++tap.cycles[i];
            if (tap.recorder == nullptr) return;
            const qorvex::Tornel::State s = drive.getState();
            Sample sample;
            sample.timeUs = tap.cycleUs;
            sample.cycle = cycle;
            sample.id = drive.getCanId();
            sample.statusWord = s.statusWord;
            sample.position = s.position;
            sample.velocity = s.velocity;
            sample.torque = s.torque;
            sample.outputPosition = s.outputEncoderPosition;
            sample.outputVelocity = s.outputEncoderVelocity;
            sample.temperature = s.temperature;
            tap.recorder->push(sample);
        });
    }

    // Commanding motion: mode and targets first, then the power stages. Drives enabled
    // here are disabled on every way out, a thrown error included (after the loop has
    // ended: see LoopGuard below, which goes first).
    std::vector<uint16_t> enabled;
    // Clears the list once every disable has been sent, so a later call, including the guard's,
    // does not send the disables again.
    auto disableEnabled = [&] {
        for (const uint16_t id : enabled) k.controlTornelEnable(id, false);
        enabled.clear();
    };
    // The destructor catches every exception, because an exception leaving a destructor during
    // unwinding would end the program.
    struct DisableGuard {
        std::function<void()> disable;
        ~DisableGuard() {
            try {
                disable();
            } catch (...) {
            }
        }
    } disableGuard{disableEnabled};
    // Without a mode, the drives get no mode, target or enable command and are only watched as
    // they are.
    if (o.modeGiven) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            checkStop(context);
            if (!k.controlTornelMode(ids[i], o.mode))
                throw operationFailed("drive " + std::to_string(ids[i]) + " did not take mode " +
                                      modeName(o.mode));
            qorvex::Tornel& drive = k.getTornelFromList(ids[i]);
            if (!o.targets.empty()) {
                // A single target goes to every drive; otherwise drive i takes target i, so
                // targets {1, 2} give ids[0] 1 and ids[1] 2.
                const float target = o.targets.size() == 1 ? o.targets[0] : o.targets[i];
                if (isPositionMode(o.mode))
                    drive.setPositionTarget(target);
                else
                    drive.setVelocityTarget(target);
            }
        }
        if (o.enable) {
            for (const uint16_t id : ids) {
                // A stop request, or a refusal, disables the drives already enabled at once.
                // checkStop then runs before the refusal is reported, so a stop can end the
                // command as a stop.
                if (context.stopRequested() || !k.controlTornelEnable(id, true)) {
                    disableEnabled();
                    checkStop(context);
                    throw operationFailed("drive " + std::to_string(id) +
                                          " did not take the enable command");
                }
                enabled.push_back(id);
            }
        }
    }

    // Should anything below throw, the loop's threads are ended before the callbacks'
    // state (tap, recorder) goes away; end() also disables the listed drives.
    struct LoopGuard {
        qorvex::Kestrix& k;
        ~LoopGuard() {
            try {
                // The check on inUpdateMode makes the guard do nothing once the loop has been
                // ended below.
                if (k.inUpdateMode()) k.end();
            } catch (...) {
            }
        }
    } guard{k};

    // The recorder is started before the loop begins, so it is ready for the first sample the
    // callbacks push.
    if (tap.recorder) recorder.start();
    tap.startUs = monotonicUs();
    const Clock::time_point start = Clock::now();
    // If the loop does not start, the drives enabled above are disabled at once, before the error
    // is thrown.
    if (!k.begin()) {
        disableEnabled();
        throw operationFailed("the adapter did not start its update loop");
    }

    // Shown until the duration is over, a stop is asked for, or the loop stops by itself.
    const bool live = out.terminal() && !out.json();
    // Without a terminal, plain lines are written once a second. JSON or quiet output writes
    // nothing while the loop runs.
    const bool lines = !live && !out.json() && !out.quiet();
    std::size_t drawn = 0;
    // Each line time is counted from the start, not from when the last line was written. After a
    // stall, lines are written on each pass until the count has caught up.
    auto nextLine = start + std::chrono::seconds(1);
    std::string endedBy = "duration";
    // The stop request is checked first, then the loop's health, then the duration, and that order
    // decides what endedBy reports.
    for (;;) {
        const Clock::time_point now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (context.stopRequested()) {
            endedBy = "signal";
            break;
        }
        if (!k.loopRunning()) {
            endedBy = "error";
            break;
        }
        // A duration of 0 or less never ends the watch; only a stop, or the loop stopping by
        // itself, does.
        if (o.durationS > 0 && elapsed >= o.durationS) break;
        if (live) {
            const std::vector<std::string> table = tableLines(k, ids, elapsed, out);
            // Moves the cursor up over the lines drawn last time, then clears and rewrites each
            // line in place.
            std::string frame = drawn > 0 ? "\x1b[" + std::to_string(drawn) + "A" : "";
            for (const std::string& line : table) frame += "\r\x1b[2K" + line + "\n";
            // A table that became shorter (a resized terminal) leaves no old lines below.
            if (table.size() < drawn) frame += "\x1b[J";
            out.raw(frame);
            drawn = table.size();
        } else if (lines && now >= nextLine) {
            // Adds exactly one second each time, keeping the lines on whole seconds from the
            // start.
            nextLine += std::chrono::seconds(1);
            for (const uint16_t id : ids) {
                const qorvex::Tornel& drive = k.getTornelFromList(id);
                const qorvex::Tornel::State s = drive.getState();
                char text[200];
                std::snprintf(
                    text, sizeof text,
                    "%.1f s  %u: position %.4f  velocity %.4f  torque %.3f  temperature %u  mode %s  "
                    "status %s  loop %d/s",
                    elapsed, id, static_cast<double>(s.position), static_cast<double>(s.velocity),
                    static_cast<double>(s.torque), s.temperature,
                    modeName(drive.getControlMode()).c_str(), statusText(s.statusWord).c_str(),
                    k.getActualCommunicationFrequency());
                out.result(text);
            }
        }
        // Sleeps 100 ms while the table is live and 50 ms otherwise, but never past the end of the
        // duration. At 4.97 s of a 5 s watch the sleep is 30 ms; a remainder that truncates to 0
        // ms becomes 1 ms.
        auto pause = std::chrono::milliseconds(live ? 100 : 50);
        if (o.durationS > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::duration<double>(o.durationS - elapsed));
            pause = std::max(std::chrono::milliseconds(1), std::min(pause, left));
        }
        std::this_thread::sleep_for(pause);
    }

    // Every way out ends the loop; ending it disables the listed drives.
    const double watchedS = std::chrono::duration<double>(Clock::now() - start).count();
    // Ending the loop is tried a second time before it is counted as failed.
    bool ended = k.end();
    if (!ended) ended = k.end();
    const uint32_t framesSent = k.msgsSent.load();
    // If the loop did not end, no disable is sent and `disabled` stays false.
    bool disabled = ended;
    if (ended) {
        // The disable command comes before && in the expression, so every enabled drive gets it
        // even after an earlier drive has refused.
        for (const uint16_t id : enabled) disabled = k.controlTornelEnable(id, false) && disabled;
        enabled.clear();
    }
    // The loop ran: the files take their places, unless writing them failed (then what
    // stood at their paths stays as it was).
    bool recorded = recorder.finish();
    std::string csvError = recorder.writeError();
    if (csv && recorded && !csv->commit(&csvError)) recorded = false;
    std::string chartError;
    // The chart is drawn from the recorded series and then put in place. If either step fails it
    // is discarded, and chartError holds the reason.
    if (plot && (!plot->write(chartSvg(ids, recorder.series()), &chartError) ||
                 !plot->commit(&chartError))) {
        plot->discard();
    }

    // The cycle count is the fewest answers any drive gave, which is the number of full cycles:
    // {100, 98, 99} gives 98, and no drives gives 0.
    uint32_t cycles = tap.cycles.empty() ? 0 : tap.cycles[0];
    for (const uint32_t c : tap.cycles) cycles = std::min(cycles, c);
    // For example, 98 cycles in 0.5 s gives 196 cycles per second.
    const double rate = watchedS > 0 ? cycles / watchedS : 0;

    Json doc = document("watch");
    doc["ok"] = true;
    doc["adapter"] = adapterJson(adapter);
    doc["ids"] = ids;
    doc["mode"] = modeName(o.mode);
    doc["enabled"] = o.enable;
    doc["ended_by"] = endedBy;
    // The duration is rounded to microseconds, and the rate below to one decimal place.
    doc["duration_s"] = std::round(watchedS * 1e6) / 1e6;
    doc["cycles"] = cycles;
    doc["cycles_per_s"] = std::round(rate * 10) / 10;
    doc["frames_sent"] = framesSent;
    Json drives = Json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const qorvex::Tornel::State s = k.getTornelFromList(ids[i]).getState();
        drives.push_back({{"id", ids[i]},
                          {"cycles", tap.cycles[i]},
                          {"last",
                           {{"position", number(s.position)},
                            {"velocity", number(s.velocity)},
                            {"torque", number(s.torque)},
                            {"output_position", number(s.outputEncoderPosition)},
                            {"output_velocity", number(s.outputEncoderVelocity)},
                            {"temperature", s.temperature},
                            {"status_word", s.statusWord}}}});
    }
    doc["drives"] = drives;
    // The CSV and plot fields are JSON null when no file was asked for.
    doc["csv"] = csv ? Json{{"file", o.csv}, {"rows", recorder.rows()}} : Json(nullptr);
    doc["plot"] = plot ? Json(o.plot) : Json(nullptr);
    doc["disabled"] = disabled;

    // The summary states the rate as a whole number: 196.4 is written as 196/s.
    std::string summary =
        "watched " + std::to_string(ids.size()) + (ids.size() == 1 ? " drive" : " drives") +
        " for " + fixed(static_cast<float>(watchedS), 2) + " s: " + std::to_string(cycles) +
        " cycles (" + std::to_string(static_cast<long long>(std::llround(rate))) + "/s)";
    if (csv && recorded) summary += ", " + std::to_string(recorder.rows()) + " rows in " + o.csv;
    if (plot && chartError.empty()) summary += ", chart in " + o.plot;
    out.info(summary);

    int status = kDone;
    // Every problem is printed, and each call replaces the document's error with the newest
    // message.
    auto problem = [&](const std::string& message) {
        out.error(message);
        doc["ok"] = false;
        doc["error"] = {{"status", kFailed}, {"message", message}};
        status = kFailed;
    };
    if (endedBy == "error")
        problem("the update loop stopped by itself: the adapter stopped answering");
    if (!ended)
        problem("the adapter did not leave its update loop: the drives may still be enabled");
    else if (!disabled)
        problem("not every drive took the disable command: check them");
    // A stop request that ended a wait for a FIFO's reader is the stop, not a failure;
    // it may have come after the loop ended, while the chart was written.
    const bool cutShort = context.stopRequested() &&
                          ((!recorded && csvError == "interrupted") || chartError == "interrupted");
    // A failure to write a file counts only when it was not caused by the stop request itself.
    if (!recorded && !cutShort) problem("writing " + o.csv + " failed: " + csvError);
    if (!chartError.empty() && !cutShort) problem("writing " + o.plot + " failed: " + chartError);
    // The status only becomes 128 + the signal number when nothing failed: Ctrl-C gives 130, while
    // a failure keeps kFailed.
    if (status == kDone && (endedBy == "signal" || cutShort)) {
        doc["interrupted"] = true;
        status = interruptedStatus(context.stopSignal());
    }
    // The JSON document goes out last, after all the problems have been added to it.
    out.document(serialized(doc));
    return status;
}

}  // namespace tornelctl
