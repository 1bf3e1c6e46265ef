// tornelctl finding its adapters as it would on a real machine, through scripts/sim-run
// (simulated adapters at /dev/ttyACM0 onward, named by the stand-in device manager): the
// default adapter, one picked by serial number, every adapter at once for flash, every
// command in one session against the simulator program, and no adapter or an adapter in
// use (status 3, nothing sent: the simulators' reports say so).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/ctl_sim.hpp"
#include "support/firmware_files.hpp"
#include "support/plain_host.hpp"

namespace {

using ctltest::document;
using ctltest::has;
using ctltest::Result;
using nlohmann::json;

struct SimRun {
    Result result;
    std::vector<qtest::SimReport> reports;  // one per adapter
};

// scripts/sim-run with `adapters` simulators (each given `simArgs`) around `command`;
// `during`, when given, is called with the running process before its end is awaited.
SimRun simRun(int adapters, const std::vector<std::string>& simArgs,
              const std::vector<std::string>& command,
              const std::function<void(ctltest::Process&)>& during = {}) {
    ctltest::TempDir dir;
    std::vector<std::string> argv = {"/bin/bash",  ctltest::sourceDir() + "/scripts/sim-run",
                                     "--sim-bin",  ctltest::simulatorPath(),
                                     "--adapters", std::to_string(adapters),
                                     "--sim-arg",  "--report",
                                     "--sim-arg",  dir.file("report%n")};
    for (const std::string& a : simArgs) {
        argv.push_back("--sim-arg");
        argv.push_back(a);
    }
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    ctltest::Process process(argv);
    if (during) during(process);
    SimRun run;
    run.result = process.finish(std::chrono::seconds(240));
    for (int k = 0; k < adapters; ++k) {
        auto report = qtest::readSimReport(dir.file("report" + std::to_string(k)));
        EXPECT_TRUE(report.has_value()) << "report of adapter " << k;
        run.reports.push_back(report.value_or(qtest::SimReport{}));
    }
    return run;
}

class CtlSimRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ctltest::namespacesAvailable())
            GTEST_SKIP() << "private mount namespaces are not allowed here (unshare failed), so no "
                            "simulated adapter can stand at /dev/ttyACM0";
    }
};

TEST_F(CtlSimRun, TheDefaultAdapterIsTheFirstOneFound) {
    const SimRun run = simRun(1, {}, {ctltest::toolPath(), "--json", "list"});
    EXPECT_RUN(run.result, 0);
    const json doc = document(run.result);
    EXPECT_EQ(doc["adapter"], json::parse(R"({"port":"/dev/ttyACM0","serial":"KX0001"})"));
    EXPECT_EQ(doc["drives"].size(), 3u);
}

TEST_F(CtlSimRun, AnAdapterPickedBySerialNumber) {
    const SimRun run = simRun(
        3, {}, {ctltest::toolPath(), "--serial", "KX0002", "--json", "get", "11", "statusWord"});
    EXPECT_RUN(run.result, 0);
    EXPECT_EQ(document(run.result)["adapter"],
              json::parse(R"({"port":"/dev/ttyACM1","serial":"KX0002"})"));
    ASSERT_EQ(run.reports.size(), 3u);
    EXPECT_EQ(run.reports[0].adapter.at("requests"), "0");
    EXPECT_NE(run.reports[1].adapter.at("requests"), "0");
    EXPECT_EQ(run.reports[2].adapter.at("requests"), "0");

    const SimRun none = simRun(2, {}, {ctltest::toolPath(), "--serial", "KX0009", "list"});
    EXPECT_RUN(none.result, 3);
    EXPECT_TRUE(has(none.result.err,
                    "no Kestrix adapter has serial number 'KX0009' (connected: KX0001 at "
                    "/dev/ttyACM0, KX0002 at /dev/ttyACM1)"))
        << none.result.err;
}

TEST_F(CtlSimRun, FlashOnEveryAdapterAtOnceWithOneSummary) {
    const SimRun run = simRun(3, {"--drives", "10,11", "--version-after-update", "2.5.0"},
                              {ctltest::toolPath(), "--json", "flash", "--all", "--all-adapters"});
    EXPECT_RUN(run.result, 0);
    const json doc = document(run.result);
    ASSERT_EQ(doc["adapters"].size(), 3u);
    for (int k = 0; k < 3; ++k) {
        const json& adapter = doc["adapters"][k];
        EXPECT_EQ(adapter["port"], "/dev/ttyACM" + std::to_string(k));
        EXPECT_EQ(adapter["serial"], "KX000" + std::to_string(k + 1));
        ASSERT_EQ(adapter["drives"].size(), 2u);
        for (const json& d : adapter["drives"]) EXPECT_EQ(d["after"], "2.5.0");
        // Each adapter's own group, named by its port and serial number.
        EXPECT_EQ(adapter["verified"], json::parse("[10, 11]"));
        EXPECT_EQ(adapter["failed"], json::array());
        for (const unsigned id : {10u, 11u}) {
            const auto& drive = run.reports[k].drives.at(id);
            EXPECT_EQ(drive.at("verified"), "1") << k << "/" << id;
            EXPECT_EQ(drive.at("pages"), "43") << k << "/" << id;
            EXPECT_EQ(drive.at("firmware"), "2.5.0") << k << "/" << id;
        }
    }
    EXPECT_EQ(doc["verified"].size(), 6u);
}

TEST_F(CtlSimRun, TheSummaryNamesTheAdapterOfEachGroup) {
    // The same ids on both adapters: only the adapter's name tells the groups apart.
    const SimRun run = simRun(2, {"--drives", "10,11", "--version-after-update", "2.5.0"},
                              {ctltest::toolPath(), "--no-color", "flash", "--all", "--all-adapters"});
    EXPECT_RUN(run.result, 0);
    EXPECT_TRUE(has(run.result.out,
                    "Updated and verified: 10 11 on /dev/ttyACM0 (KX0001); 10 11 on "
                    "/dev/ttyACM1 (KX0002) ("))
        << run.result.out;
}

#ifdef UPDATE_DRIVES_PATH
// The example written against the installed library opens its adapter by serial number
// and writes only that adapter's drives.
TEST_F(CtlSimRun, TheUpdateExampleOpensItsAdapterBySerialNumber) {
    ctltest::TempDir dir;
    ksim::Bytes image = fwfiles::vectors(0x20020000, 0x08005101);
    image.resize(3000, 0x5a);
    const std::string file = dir.file("fw.bin");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const SimRun run = simRun(2, {"--drives", "10,11,12", "--version-after-update", "2.5.0"},
                              {UPDATE_DRIVES_PATH, "KX0002", file, "10", "11"});
    EXPECT_RUN(run.result, 0);
    EXPECT_TRUE(has(run.result.out, "Adapter /dev/ttyACM1 KX0002\n")) << run.result.out;
    EXPECT_TRUE(has(run.result.out, "2 of 2 drives updated and verified.\n")) << run.result.out;
    ASSERT_EQ(run.reports.size(), 2u);
    EXPECT_EQ(run.reports[0].adapter.at("requests"), "0");
    for (const unsigned id : {10u, 11u}) {
        EXPECT_EQ(run.reports[1].drives.at(id).at("pages"), "2") << id;
        EXPECT_EQ(run.reports[1].drives.at(id).at("firmware"), "2.5.0") << id;
    }
    EXPECT_EQ(run.reports[1].drives.at(12).at("pages"), "0");

    // No adapter with that serial number: the library's account, status 3.
    const SimRun none = simRun(1, {}, {UPDATE_DRIVES_PATH, "KX0009", file, "10"});
    EXPECT_RUN(none.result, 3);
    EXPECT_TRUE(has(none.result.err, "no Kestrix adapter has serial number 'KX0009'"))
        << none.result.err;
}
#endif

TEST_F(CtlSimRun, AHangUpStopsEveryAdapterAtTheEndOfItsPage) {
    // The tool runs in the background of sim-run's shell, which notes its pid for the
    // hang-up. With a millisecond per exchange a drive takes over a second: the hang-up
    // comes once a first drive is done, while others are being written. The adapters
    // go at their own pace, so where each stood is not known: what the tool said of
    // each drive must match what the drive got.
    ctltest::TempDir dir;
    const std::string script = "'" + ctltest::toolPath() +
                               "' --no-color flash --all --all-adapters & echo $! > '" +
                               dir.file("pid") + "'; wait $!";
    const SimRun run =
        simRun(2, {"--drives", "10,11", "--version-after-update", "2.5.0", "--latency", "1"},
               {"bash", "-c", script}, [&](ctltest::Process& process) {
                   ASSERT_TRUE(process.waitForOutput("verified", std::chrono::seconds(120)));
                   kill(std::stoi(ctltest::readFile(dir.file("pid"))), SIGHUP);
               });
    EXPECT_RUN(run.result, 129);
    EXPECT_TRUE(has(run.result.err, "tornelctl: interrupted")) << run.result.err;
    ASSERT_EQ(run.reports.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        // All 43 pages, or as many whole pages as it says, or nothing at all.
        const std::string name =
            "/dev/ttyACM" + std::to_string(k) + " (KX000" + std::to_string(k + 1) + ") ";
        for (const unsigned id : {10u, 11u}) {
            const auto& drive = run.reports[k].drives.at(id);
            const std::string head = name + std::to_string(id) + ": ";
            const std::size_t at = run.result.out.find(head);
            const std::string line =
                at == std::string::npos
                    ? ""
                    : run.result.out.substr(at, run.result.out.find('\n', at) - at);
            const std::string interrupted = "update failed after ";
            if (has(line, "verified")) {
                EXPECT_EQ(drive.at("pages"), "43") << line;
            } else if (has(line, interrupted) && has(line, " of 43 pages: interrupted")) {
                const std::size_t n = line.find(interrupted) + interrupted.size();
                EXPECT_EQ(drive.at("pages"), line.substr(n, line.find(' ', n) - n)) << line;
            } else {
                EXPECT_EQ(line, "") << "only told as written or interrupted";
                EXPECT_EQ(drive.at("resets"), "0") << head << "was not started";
            }
        }
    }
}

TEST_F(CtlSimRun, AnAdapterInUseIsLeftAloneWithStatusThree) {
    // Another program holds /dev/ttyACM1 while tornelctl runs.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--serial", "KX0002", "list"},
          std::vector<std::string>{"flash", "--all", "--all-adapters"}}) {
        std::string command = ctltest::toolPath();
        for (const std::string& a : args) command += " " + a;
        const SimRun run = simRun(2, {}, {"flock", "-n", "/dev/ttyACM1", "-c", command});
        EXPECT_RUN(run.result, 3);
        EXPECT_TRUE(has(run.result.err, "/dev/ttyACM1")) << run.result.err;
        EXPECT_TRUE(has(run.result.err, "in use by another program")) << run.result.err;
        for (const qtest::SimReport& report : run.reports)
            EXPECT_EQ(report.adapter.at("requests"), "0");
    }
    // The default adapter is the first free one.
    const SimRun run =
        simRun(2, {}, {"flock", "-n", "/dev/ttyACM0", "-c", ctltest::toolPath() + " --json list"});
    EXPECT_RUN(run.result, 0);
    EXPECT_EQ(document(run.result)["adapter"]["port"], "/dev/ttyACM1");
    EXPECT_EQ(run.reports[0].adapter.at("requests"), "0");
}

TEST_F(CtlSimRun, EveryCommandAgainstTheSimulatorProgram) {
    // One bench session on the adapter found at /dev/ttyACM0: each command's status is
    // told on a line of its own, its output goes to a log shown when a status is wrong.
    ctltest::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> session = {
        {"list", "list"},
        {"info", "info 10"},
        {"get", "get 10 temperature canWatchdog 0x805"},
        {"set", "set 10 canWatchdog=150"},
        {"config", "config 11 --watchdog 250 --current-limit 4"},
        {"save", "save 10"},
        {"blink", "blink 10"},
        {"clear", "clear 10 errors"},
        {"zero", "zero 10"},
        {"calibrate", "calibrate 10"},
        {"test-encoder", "test-encoder 10 main"},
        {"mode", "mode 10 position-pid"},
        {"enable", "enable 10"},
        {"disable", "disable 10"},
        {"backup", "backup 11 " + dir.file("backup.json")},
        {"restore", "restore 10 " + dir.file("backup.json")},
        {"watch", "watch 10 11 --duration 1 --csv " + dir.file("watch.csv")},
        {"flash", "flash 12"},
        {"reset", "reset 10"},
    };
    std::string script;
    for (const auto& [name, args] : session)
        script += ctltest::toolPath() + " --no-color " + args + " >>" + dir.file("log") +
                  " 2>&1; echo \"" + name + " $?\"\n";
    const SimRun run = simRun(1, {"--version-after-update", "12=2.5.0"}, {"bash", "-c", script});
    EXPECT_RUN(run.result, 0);
    std::string expected;
    for (const auto& step : session) expected += step.first + " 0\n";
    EXPECT_EQ(run.result.out, expected) << ctltest::readFile(dir.file("log"));

    ASSERT_EQ(run.reports.size(), 1u);
    const auto& drives = run.reports[0].drives;
    EXPECT_NE(drives.at(10).at("writes"), "0");
    EXPECT_NE(drives.at(11).at("writes"), "0");
    EXPECT_EQ(drives.at(12).at("pages"), "43");
    EXPECT_EQ(drives.at(12).at("verified"), "1");
    EXPECT_EQ(drives.at(12).at("firmware"), "2.5.0");
    // The watch recorded every cycle the simulator answered, one row per drive.
    const std::string csv = ctltest::readFile(dir.file("watch.csv"));
    const long rows = static_cast<long>(std::count(csv.begin(), csv.end(), '\n')) - 1;
    const long cycles = std::stol(drives.at(10).at("updates"));
    EXPECT_GT(cycles, 0);
    EXPECT_EQ(drives.at(11).at("updates"), drives.at(10).at("updates"));
    EXPECT_EQ(rows, 2 * cycles);
}

TEST(CtlNoAdapter, NoneConnectedGivesStatusThree) {
    // The stand-in device manager, told of no port at all.
    ctltest::TempDir empty;
    const std::string path = ctltest::sourceDir() + "/scripts/fake-bin:" + std::getenv("PATH");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"},
          std::vector<std::string>{"--json", "flash", "--all", "--all-adapters"}}) {
        const Result r =
            ctltest::runTool(args, {"PATH=" + path, "QORVEX_FAKE_UDEV_DIR=" + empty.path()});
        EXPECT_RUN(r, 3);
        EXPECT_TRUE(has(r.err, "no Kestrix adapter found")) << r.err;
    }
}

}  // namespace
