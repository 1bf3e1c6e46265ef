// watch, end to end against the simulated adapter: every decoded cycle of every drive is
// one CSV row (rows = cycles x drives, cycles as the simulator counted its answers), the
// chart is written, motion is commanded only with --enable, and every way out (duration,
// Ctrl-C, SIGTERM, a hang-up, the adapter going silent) ends the loop and disables the
// drives; the live table fits a narrow terminal; a chart name that is not SVG is refused
// before anything is sent or written.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/console.hpp"
#include "support/ctl_sim.hpp"

namespace {

using ctltest::document;
using ctltest::has;
using ctltest::Result;
using ctltest::SimAdapter;
using nlohmann::json;

constexpr uint16_t kControlWord = 0x142;
constexpr uint16_t kControlMode = 0x140;

// CSV rows per drive id, with the cycle numbers each drive's rows carry.
struct Rows {
    std::string header;
    std::map<unsigned, std::vector<unsigned long>> cycles;
    std::size_t total = 0;
};

Rows readCsv(const std::string& path) {
    Rows rows;
    std::istringstream in(ctltest::readFile(path));
    std::getline(in, rows.header);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string time, id, cycle;
        std::getline(fields, time, ',');
        std::getline(fields, id, ',');
        std::getline(fields, cycle, ',');
        rows.cycles[std::stoul(id)].push_back(std::stoul(cycle));
        ++rows.total;
    }
    return rows;
}

// The last value written to `reg` of drive `id`, or -1.
int lastWrite(const ksim::Simulator& sim, uint16_t id, uint16_t reg) {
    int value = -1;
    for (const ksim::RegisterAccess& w : sim.registerWrites(id))
        if (w.reg == reg && !w.value.empty())
            value = w.value[0] | (w.value.size() > 1 ? w.value[1] << 8 : 0);
    return value;
}

// Checks that the CSV holds every cycle the tool counted for every drive, numbered from
// 1 without a gap, and that the simulator answered that many update records for each
// (one more when the loop was ended with a frame still on the line).
void expectEveryCycleRecorded(const json& doc, const std::string& csv, const SimAdapter& a) {
    const Rows rows = readCsv(csv);
    const unsigned long cycles = doc["cycles"];
    const std::size_t drives = doc["ids"].size();
    ASSERT_GT(cycles, 0u);
    EXPECT_EQ(rows.total, cycles * drives);
    EXPECT_EQ(doc["csv"]["rows"], rows.total);
    for (const json& d : doc["drives"]) {
        const unsigned id = d["id"];
        EXPECT_EQ(d["cycles"], cycles) << id;
        const std::vector<unsigned long>& numbers = rows.cycles.at(id);
        ASSERT_EQ(numbers.size(), cycles) << id;
        for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1) << id;
        const uint64_t answered = a.sim.driveInfo(static_cast<uint16_t>(id)).updatesAnswered;
        EXPECT_GE(answered, cycles) << id;
        EXPECT_LE(answered, cycles + 1) << id;
    }
}

TEST(CtlWatch, EveryCycleOfEveryDriveIsRecordedAndTheChartWritten) {
    SimAdapter a({10, 11, 12});
    ctltest::TempDir dir;
    const Result r = a.run({"--json", "watch", "10", "11", "12", "--duration", "1", "--csv",
                            dir.file("w.csv"), "--plot", dir.file("w.svg")});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(doc["ended_by"], "duration");
    EXPECT_EQ(doc["mode"], "idle");
    EXPECT_EQ(doc["enabled"], false);
    EXPECT_EQ(
        readCsv(dir.file("w.csv")).header,
        "time_s,id,cycle,position,velocity,torque,output_position,output_velocity,temperature,status_word");
    expectEveryCycleRecorded(doc, dir.file("w.csv"), a);

    const std::string svg = ctltest::readFile(dir.file("w.svg"));
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_TRUE(has(svg, ">drive 12<"));
    EXPECT_FALSE(a.sim.inUpdateLoop());
    // Only observed: nothing but the disable at the end was written.
    for (const uint16_t id : {10, 11, 12}) {
        ASSERT_EQ(a.sim.registerWrites(id).size(), 1u) << id;
        EXPECT_EQ(lastWrite(a.sim, id, kControlWord), 64) << id;
    }
}

TEST(CtlWatch, CommandedMotionReachesTheDrivesWhichAreDisabledAfterwards) {
    SimAdapter a({10, 11});
    const Result r = a.run({"--json", "watch", "10", "11", "--duration", "1", "--mode",
                            "position-pid", "--target", "1.5", "-1", "--enable"});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(doc["mode"], "position-pid");
    EXPECT_EQ(doc["disabled"], true);
    // The simulated drives step toward their targets while enabled in a position mode.
    EXPECT_GT(doc["drives"][0]["last"]["position"].get<double>(), 0.0);
    EXPECT_LT(doc["drives"][1]["last"]["position"].get<double>(), 0.0);
    for (const uint16_t id : {10, 11}) {
        const auto w = a.sim.registerWrites(id);
        ASSERT_GE(w.size(), 3u);
        EXPECT_EQ(w[0].reg, kControlMode);
        EXPECT_EQ(w[0].value[0], 1);
        EXPECT_EQ(w[1].reg, kControlWord);
        EXPECT_EQ(w[1].value[0], 39);
        EXPECT_EQ(lastWrite(a.sim, id, kControlWord), 64) << id;
    }
}

TEST(CtlWatch, StopSignalsEndTheLoopDisableTheDrivesAndKeepTheRecord) {
    struct Case {
        int signal;
        int status;
    };
    // SIGHUP: the terminal or ssh session was closed.
    for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
        SimAdapter a({10, 11});
        ctltest::TempDir dir;
        auto process = a.start({"--json", "watch", "10", "11", "--mode", "velocity-pid", "--target",
                                "2", "--enable", "--csv", dir.file("w.csv")});
        ASSERT_TRUE(
            a.sim.waitUntil([&] { return a.sim.updateCount() >= 20; }, std::chrono::seconds(60)))
            << process->finish(std::chrono::seconds(1)).err;
        process->signal(c.signal);
        const Result r = process->finish();
        EXPECT_RUN(r, c.status);
        const json doc = document(r);
        EXPECT_EQ(doc["ended_by"], "signal");
        EXPECT_EQ(doc["interrupted"], true);
        EXPECT_EQ(doc["disabled"], true);
        expectEveryCycleRecorded(doc, dir.file("w.csv"), a);
        EXPECT_FALSE(a.sim.inUpdateLoop());
        for (const uint16_t id : {10, 11}) EXPECT_EQ(lastWrite(a.sim, id, kControlWord), 64) << id;
    }
}

TEST(CtlWatch, AReaderThatGoesAwayEndsTheWatchLikeAStopAndDisablesTheDrives) {
    // `watch | head -n 1`: head leaves after the first line; the tool's next line finds the
    // pipe closed. Killed by SIGPIPE there, it would leave the drives enabled.
    SimAdapter a({10, 11});
    const std::string command =
        "'" + ctltest::toolPath() + "' --port '" + a.port() +
        "' watch 10 11 --duration 60 --mode velocity-pid --target 2 --enable"
        " | head -n 1; exit ${PIPESTATUS[0]}";
    ctltest::Process process({"/bin/bash", "-c", command});
    const Result r = process.finish(std::chrono::seconds(30));
    ASSERT_FALSE(r.timedOut);
    EXPECT_RUN(r, 128 + SIGPIPE);
    EXPECT_FALSE(a.sim.inUpdateLoop());
    for (const uint16_t id : {10, 11}) EXPECT_EQ(lastWrite(a.sim, id, kControlWord), 64) << id;
}

TEST(CtlWatch, AnAdapterThatFallsSilentEndsTheWatchWithStatusOne) {
    SimAdapter a({10});
    a.sim.addFault(*ksim::parseFault("cmd:update/noanswer/always/skip:30"));
    const Result r =
        a.run({"--json", "watch", "10", "--mode", "position-pid", "--target", "1", "--enable"});
    EXPECT_RUN(r, 1);
    const json doc = document(r);
    EXPECT_EQ(doc["ended_by"], "error");
    EXPECT_TRUE(has(r.err, "the update loop stopped by itself")) << r.err;
    EXPECT_EQ(lastWrite(a.sim, 10, kControlWord), 64);
    EXPECT_FALSE(a.sim.inUpdateLoop());
}

TEST(CtlWatch, PlainLinesWhenNotATerminalAndALiveTableOnOne) {
    SimAdapter a({10, 11});
    Result r = a.run({"--no-color", "watch", "10", "11", "--duration", "1.5"});
    EXPECT_RUN(r, 0);
    std::size_t ten = 0, eleven = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        ten += has(line, "  10: position ") && has(line, "mode idle  status 0x0000  loop ");
        eleven += has(line, "  11: position ");
    }
    EXPECT_EQ(ten, 1u) << r.out;
    EXPECT_EQ(eleven, 1u) << r.out;
    EXPECT_TRUE(has(r.out, "watched 2 drives for 1.")) << r.out;
    EXPECT_FALSE(has(r.out, "\x1b[")) << "no escape sequences off a terminal";

    r = a.runOnTerminal({"--no-color", "watch", "10", "11", "--duration", "1"}, 60);
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(has(r.out, "  ID     POSITION     VELOCITY  ")) << r.out;
    // Redrawn in place: back up over the table's four lines.
    EXPECT_TRUE(has(r.out, "\x1b[4A")) << r.out;
    std::istringstream table(r.out);
    for (std::string line; std::getline(table, line);) {
        const std::size_t clear = line.rfind("\x1b[2K");
        const std::string shown = clear == std::string::npos ? line : line.substr(clear + 4);
        EXPECT_LE(shown.size(), 61u) << "fits the terminal: " << shown;
    }
}

TEST(CtlWatch, TheLiveTableFitsANarrowTerminalWithStatusAndModeShown) {
    // Colours on, as on a user's terminal: the bold header is cut by what it shows.
    unsetenv("NO_COLOR");
    struct Case {
        int columns;
        std::string header;  // as shown, without its attributes
        std::string drive;   // drive 10's line
    };
    const std::vector<Case> cases = {
        // With every mode "idle", ID, POSITION, STATUS and MODE take 31 columns.
        {40, "  ID     POSITION  STATUS  MODE", "  10       0.0000  0x0000  idle"},
        {12, "  ID  STATUS", "  10  0x0000"},
    };
    for (const Case& c : cases) {
        SimAdapter a({10, 11, 12});
        const Result r = a.runOnTerminal({"watch", "10", "11", "12", "--duration", "1"}, c.columns);
        EXPECT_RUN(r, 0);
        std::size_t frames = 0;
        std::istringstream out(r.out);
        for (std::string line; std::getline(out, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();  // the pty's line end
            const std::size_t clear = line.rfind("\x1b[2K");
            if (clear == std::string::npos) continue;  // the summary after the table
            const std::string shown = line.substr(clear + 4);
            EXPECT_LE(tornelctl::visibleWidth(shown), static_cast<std::size_t>(c.columns))
                << c.columns << ": " << shown;
            if (has(shown, "ID")) {
                ++frames;
                EXPECT_EQ(shown, "\x1b[1m" + c.header + "\x1b[0m") << c.columns;
            }
            if (shown.rfind("  10 ", 0) == 0) {
                EXPECT_EQ(shown, c.drive) << c.columns;
            }
        }
        EXPECT_GT(frames, 2u) << r.out;
        // Each redraw goes back over the five lines it drew: none wrapped onto a sixth.
        std::size_t ups = 0;
        const std::regex up("\x1b\\[([0-9]+)A");
        for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), up); m != std::sregex_iterator(); ++m) {
            EXPECT_EQ((*m)[1], "5") << c.columns;
            ++ups;
        }
        EXPECT_EQ(ups, frames - 1) << c.columns;
    }
}

std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> names;
    if (DIR* d = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(d))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        closedir(d);
    }
    return names;
}

TEST(CtlWatch, AChartNameThatIsNotSvgIsRefusedBeforeAnythingIsSentOrWritten) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    const std::string picture = "\x89PNG the user's own picture";
    {
        std::ofstream(dir.file("run.png"), std::ios::binary) << picture;
        std::ofstream(dir.file("run.csv"), std::ios::binary) << "earlier rows\n";
    }
    const std::vector<std::vector<std::string>> commands = {
        {"watch", "10", "--duration", "1", "--plot", dir.file("run.png")},
        {"--json", "watch", "10", "--csv", dir.file("run.csv"), "--plot", dir.file("run.png")},
        {"watch", "10", "--duration", "1", "--plot", dir.file("new.PDF")},
    };
    for (const auto& args : commands) {
        const Result r = a.run(args);
        EXPECT_RUN(r, 2);
        const std::string path = args.back();
        EXPECT_TRUE(has(r.err, "tornelctl: --plot " + path + ": ")) << r.err;
        EXPECT_TRUE(has(r.err, "the supported extension is .svg")) << r.err;
        if (args[0] == "--json")
            EXPECT_EQ(document(r)["error"]["status"], 2);
        else
            EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(ctltest::readFile(dir.file("run.png")), picture);
    EXPECT_EQ(ctltest::readFile(dir.file("run.csv")), "earlier rows\n");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"run.csv", "run.png"}));
    EXPECT_EQ(a.sim.requestCount(), 0u) << "nothing was sent";
}

}  // namespace
