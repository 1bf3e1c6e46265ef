// Every command but watch and flash, end to end: the real tornelctl opens the simulated
// adapter's pty (--port) and what reached the simulated drives, what it printed, its JSON
// and its exit status are checked; bad input, a missing drive, no adapter, an adapter
// in use and a port the user may not open give their message and status, and send nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/ctl_sim.hpp"

namespace {

using ctltest::document;
using ctltest::has;
using ctltest::Result;
using ctltest::SimAdapter;
using nlohmann::json;

TEST(CtlList, DrivesWithVersionAndVerdict) {
    SimAdapter a({10, 11, 12}, [](ksim::DriveConfig& d) {
        if (d.canId == 11) d.firmwareVersion = ksim::makeVersion(2, 3, 0);
        if (d.canId == 12) d.firmwareVersion = ksim::makeVersion(2, 6, 1);
    });
    // --no-color keeps colour escapes out of the text, so the plain substrings above can match.
    Result r = a.run({"--no-color", "list"});
    EXPECT_RUN(r, 0);
    // The row text fixes the column widths, so a change in the list layout breaks these exact
    // substrings. Drive 10 keeps the firmware the simulator gives by default, 2.4.0, and passes.
    // Drive 11 is set below 2.4.0 and is refused. Drive 12 is set above it and is still accepted,
    // with a remark.
    EXPECT_TRUE(has(r.out, "10    1M    2.4.0      yes\n")) << r.out;
    EXPECT_TRUE(has(r.out, "11    1M    2.3.0      no  older than 2.4.0")) << r.out;
    EXPECT_TRUE(has(r.out, "12    1M    2.6.1      yes  newer than this library knows")) << r.out;

    r = a.run({"--json", "list"});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["command"], "list");
    EXPECT_EQ(doc["ok"], true);
    ASSERT_EQ(doc["drives"].size(), 3u);
    // The whole first entry is compared, so an extra or missing key fails the check. An accepted
    // version with nothing to note still carries "remark" as null rather than leaving the key out.
    EXPECT_EQ(
        doc["drives"][0],
        json::parse(R"({"id":10,"rate_mbps":1,"firmware":"2.4.0","accepted":true,"remark":null})"));
    EXPECT_EQ(doc["drives"][1]["accepted"], false);
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(CtlList, NothingAtTheRateHintsAtScanWhichFindsThem) {
    // Drive 10 answers only at 2 Mbit/s and drive 20 only at 8. A plain list at the default 1M
    // therefore finds nothing, exits 1 and prints the hint.
    SimAdapter a({10, 20}, [](ksim::DriveConfig& d) { d.rateMbps = d.canId == 10 ? 2 : 8; });
    Result r = a.run({"list"});
    EXPECT_RUN(r, 1);
    EXPECT_TRUE(has(r.err, "no drive answered at 1M; 'tornelctl list --scan' tries every rate"))
        << r.err;

    // Under --json the hint is also the failure's error, as for every failed command.
    r = a.run({"--json", "--rate", "5M", "list"});
    EXPECT_RUN(r, 1);
    // The hint names the rate that was asked for, here 5M, not the default.
    const std::string hint = "no drive answered at 5M; 'tornelctl list --scan' tries every rate";
    const json failed = document(r);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["hint"], hint);
    EXPECT_EQ(failed["error"], json({{"status", 1}, {"message", hint}}));

    // --scan tries each rate in rates_mbps and reports every drive with the rate it was found at.
    // That is 2 for drive 10 and 8 for drive 20.
    r = a.run({"--json", "list", "--scan"});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(doc["rates_mbps"], json::parse("[1,2,5,8]"));
    ASSERT_EQ(doc["drives"].size(), 2u);
    EXPECT_EQ(doc["drives"][0]["id"], 10);
    EXPECT_EQ(doc["drives"][0]["rate_mbps"], 2);
    EXPECT_EQ(doc["drives"][0]["firmware"], "2.4.0");
    EXPECT_EQ(doc["drives"][1]["id"], 20);
    EXPECT_EQ(doc["drives"][1]["rate_mbps"], 8);
    // The adapter is left at the rate asked for.
    EXPECT_EQ(a.sim.rateMbps(), 1);
}

TEST(CtlInfo, DiagnosticsGroupedWithUnitsVersionAndStatusWord) {
    SimAdapter a({10});
    // These four registers get values the simulator would not give by default, one of them a
    // negative float. The text rows and the JSON entries can then only pass by showing what was
    // written. The temperature of 31 is the simulator's own reading.
    a.sim.setRegister<float>(10, 0x016, 2.5f);       // currentLimit
    a.sim.setRegister<uint16_t>(10, 0x003, 250);     // canWatchdog
    a.sim.setRegister<uint16_t>(10, 0x805, 0x8001);  // statusWord
    a.sim.setRegister<float>(10, 0x113, -1.25f);     // motionLimit1
    Result r = a.run({"--no-color", "info", "10"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(has(r.out, "Drive 10  firmware 2.4.0 (accepted)  status word 0x8001")) << r.out;
    // Text output puts each group under a heading line, here CAN. Each register row is its name
    // padded to a fixed width, then the value with its unit, then the label.
    EXPECT_TRUE(
        has(r.out, "\nCAN\n  canBaudrate                   1000000 bit/s       CAN data rate\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "  currentLimit                  2.5 A")) << r.out;
    EXPECT_TRUE(has(r.out, "  canWatchdog                   250 ms")) << r.out;
    EXPECT_TRUE(has(r.out, "  temperature                   31 °C")) << r.out;

    r = a.run({"--json", "info", "10"});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(doc["firmware"], "2.4.0");
    EXPECT_EQ(doc["status_word"], 0x8001);
    // The registers are summed over every group. The same loop picks out motionLimit1 so that its
    // whole entry can be compared below.
    std::size_t registers = 0;
    json limit;
    for (const json& group : doc["groups"]) {
        registers += group["registers"].size();
        for (const json& reg : group["registers"])
            if (reg["name"] == "motionLimit1") limit = reg;
    }
    // Every register the diagnostics read, but the firmware version given on its own.
    EXPECT_EQ(registers, 55u);
    // 275 is 0x113 in decimal. This entry has no "unit" key at all, unlike currentLimit in the get
    // test, so a register without a unit must omit the key.
    EXPECT_EQ(
        limit,
        json::parse(
            R"({"name":"motionLimit1","id":275,"type":"float","value":-1.25,"label":"motion limit 1"})"));
    EXPECT_EQ(doc["state"]["temperature"], 31);
}

TEST(CtlInfo, EveryRegisterHasTheLabelOfTheRegisterTableOrNull) {
    SimAdapter a({10});
    // The registers command lists the register table. Its labels are the reference that every
    // label in info must match.
    Result r = a.run({"--json", "registers"});
    EXPECT_RUN(r, 0);
    std::map<std::string, json> labels;
    // Held here: a loop over a part of the temporary document would outlive it.
    const json table = document(r);
    // labels.at throws if info names a register the table lacks, and a throw fails the test.
    for (const json& reg : table["registers"]) labels[reg["name"].get<std::string>()] = reg["label"];

    r = a.run({"--json", "info", "10"});
    EXPECT_RUN(r, 0);
    std::vector<std::string> groups;
    const json info = document(r);
    for (const json& group : info["groups"]) {
        groups.push_back(group["name"].get<std::string>());
        for (const json& reg : group["registers"]) {
            ASSERT_TRUE(reg.contains("label")) << reg.dump();
            EXPECT_EQ(reg["label"], labels.at(reg["name"].get<std::string>())) << reg.dump();
            // A register whose meaning is not known has no label: null, not absent.
            EXPECT_EQ(reg["label"].is_null(), group["name"] == "Other registers") << reg.dump();
        }
    }
    // The groups must come in this order, with unlabelled registers last under "Other registers".
    EXPECT_EQ(groups, (std::vector<std::string>{"CAN", "Motor", "Output encoder", "Limits",
                                                "Status", "Other registers"}));
}

TEST(CtlGetSet, GetByNameOrIdShowsValuesByType) {
    SimAdapter a({10});
    a.sim.setRegister<float>(10, 0x016, 0.1f);
    a.sim.setRegister<uint16_t>(10, 0x805, 0x8000);
    a.sim.setRegister<uint32_t>(10, 0x809, 123456);
    // A register can be named in three ways: by its table name, by hex id (0x805 prints as
    // statusWord), or in the regNNNN form. Each value prints by type: a float with its unit, the
    // status word in hex, a uint32 in decimal, and the temperature in °C.
    Result r = a.run({"get", "10", "currentLimit", "0x805", "reg0809", "temperature"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out,
              "currentLimit = 0.1 A\nstatusWord = 0x8000\nreg0809 = 123456\ntemperature = 31 °C\n");

    // -q prints bare values, one per line, with no name or unit. The status word keeps its hex
    // form.
    r = a.run({"-q", "get", "10", "currentLimit", "statusWord"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out, "0.1\n0x8000\n");

    // In JSON the status word is a plain number, 0x8000 = 32768, not hex text. reg0801 is left
    // unset here and comes out as sixteen hex digits, that is eight zero bytes.
    r = a.run({"--json", "get", "10", "currentLimit", "statusWord", "reg0801"});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(doc["id"], 10);
    EXPECT_EQ(
        doc["registers"][0],
        json::parse(R"({"name":"currentLimit","id":22,"type":"float","value":0.1,"unit":"A"})"));
    EXPECT_EQ(doc["registers"][1]["value"], 32768);
    EXPECT_EQ(doc["registers"][2]["value"], "0000000000000000");
}

TEST(CtlGetSet, SetWritesEveryValueInAsFewFramesAsFit) {
    SimAdapter a({10});
    const uint64_t before = a.sim.genericCount();
    Result r =
        a.run({"set", "10", "currentLimit=2.5", "canWatchdog=0x100", "reg0801=0102030405060708"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(
        r.out,
        "10: currentLimit set to 2.5 A\n10: canWatchdog set to 256 ms\n10: reg0801 set to 0102030405060708\n");
    EXPECT_FLOAT_EQ((a.sim.registerValue<float>(10, 0x016)), 2.5f);
    EXPECT_EQ((a.sim.registerValue<uint16_t>(10, 0x003)), 256);
    EXPECT_EQ(a.sim.registerBytes(10, 0x801), (ksim::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    // Twelve floats take 72 bytes of fields: two frames of at most 62.
    std::vector<std::string> args = {"set", "10"};
    const char* names[] = {"positionLimit0",
                           "positionLimit1",
                           "motionLimit0",
                           "motionLimit1",
                           "motionLimit2",
                           "motionLimit3",
                           "accelerationControl0",
                           "accelerationControl1",
                           "accelerationControl2",
                           "accelerationControl3",
                           "reg0124",
                           "reg0125"};
    // The values run 1.5, 2.5 … 12.5 in name order. The two checks below read back the first and
    // the last of them.
    for (int i = 0; i < 12; ++i)
        args.push_back(std::string(names[i]) + "=" + std::to_string(i + 1) + ".5");
    // The counter is sampled just before this run, so the difference counts only this command's
    // frames, expected to be 2.
    const uint64_t generic = a.sim.genericCount();
    r = a.run(args);
    EXPECT_RUN(r, 0);
    EXPECT_EQ(a.sim.genericCount() - generic, 2u);
    EXPECT_FLOAT_EQ((a.sim.registerValue<float>(10, 0x110)), 1.5f);
    EXPECT_FLOAT_EQ((a.sim.registerValue<float>(10, 0x125)), 12.5f);
    (void)before;
}

// Bad input: the message names what is wrong, the status is 2, and the adapter is not
// even opened.
TEST(CtlBadInput, RefusedBeforeAnythingIsSent) {
    // One adapter serves every case. The requestCount of 0 at the end therefore shows that none of
    // the 24 runs (12 cases, each plain and as JSON) reached it.
    SimAdapter a({10});
    ctltest::TempDir dir;
    const std::string badBackup = dir.file("b.json");
    // A well-formed backup except for format version 7, which restore must refuse.
    std::ofstream(badBackup) << R"({"format": "tornelctl-backup", "version": 7, "registers": {}})";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        // Refused while the command line is read: no JSON document then.
        bool commandLine = false;
    };
    const std::vector<Case> cases = {
        {{"get", "10", "temprature"}, "unknown register 'temprature'"},
        {{"get", "10", "0x086"}, "register 0x086 has no value type"},
        {{"set", "10", "currentLimit=abc"}, "value 'abc' for currentLimit: not a number"},
        {{"set", "10", "statusWord=1.5"}, "value '1.5' for statusWord: not a whole number"},
        {{"set", "10", "canTermination=256"},
         "value '256' for canTermination: out of range, 0 to 255"},
        {{"set", "10", "currentLimit"}, "write REG=VALUE"},
        {{"set", "10", "currentLimit=1", "currentLimit=2"}, "currentLimit is given twice"},
        {{"restore", "10", badBackup}, "format version is 7"},
        {{"restore", "10", dir.file("missing.json")}, "cannot read backup"},
        {{"config", "10", "--can-id", "5"}, "--can-id: '5' is not an id from 10 to 2000", true},
        {{"watch", "10", "--csv", dir.file("no/such/dir.csv"), "--duration", "1"},
         "cannot write the CSV file"},
        {{"watch", "10", "10", "--duration", "1"}, "drive 10 is given twice"},
    };
    // Each case runs twice: once plain, and once with --json placed before the command name.
    for (const Case& c : cases) {
        for (const bool asJson : {false, true}) {
            std::vector<std::string> args = c.args;
            if (asJson) args.insert(args.begin(), "--json");
            const Result r = a.run(args);
            EXPECT_RUN(r, 2);
            EXPECT_TRUE(has(r.err, c.message))
                << c.args[0] << " " << c.args.back() << ": " << r.err;
            // A JSON document with ok false and status 2 is expected only for errors found after
            // the command line is read. In every other run stdout must stay empty.
            if (asJson && !c.commandLine) {
                const json doc = document(r);
                EXPECT_EQ(doc["ok"], false);
                EXPECT_EQ(doc["error"]["status"], 2);
                EXPECT_TRUE(has(doc["error"]["message"].get<std::string>(), c.message));
            } else {
                EXPECT_TRUE(r.out.empty()) << r.out;
            }
        }
    }
    EXPECT_EQ(a.sim.requestCount(), 0u) << "nothing reached the adapter";
}

TEST(CtlBadInput, MissingDriveFailsWithoutWritingAnything) {
    SimAdapter a({10, 11});
    // Drive 13 is not on the bus. Each command that needs it must end with status 1 and a message
    // naming it.
    const std::vector<std::vector<std::string>> commands = {
        {"get", "13", "temperature"},
        {"set", "13", "currentLimit=2"},
        {"info", "13"},
        {"config", "13", "--current-limit", "1"},
        {"blink", "13"},
        {"mode", "13", "idle"},
        {"backup", "13"},
        {"watch", "13", "--duration", "1"},
    };
    for (const auto& args : commands) {
        const Result r = a.run(args);
        EXPECT_RUN(r, 1);
        EXPECT_TRUE(has(r.err, "13 did not answer")) << args[0] << ": " << r.err;
    }
    // No command may write anything to any drive, and none may leave the simulator in its update
    // loop.
    EXPECT_EQ(ctltest::allWrites(a.sim), 0u);
    EXPECT_FALSE(a.sim.inUpdateLoop());
}

TEST(CtlAdapter, InUseOrMissingOrSilentGivesStatusThree) {
    // Three adapter failures, all with status 3: a port locked by another process, a path that
    // does not exist, and a pty where nothing answers.
    SimAdapter a({10});
    {
        // Another program holds the adapter's port.
        const int held = open(a.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(held, 0);
        // The tool must detect this exclusive, non-blocking flock on the port it opens and report
        // the port as in use.
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        const Result r = a.run({"list"});
        EXPECT_RUN(r, 3);
        EXPECT_TRUE(has(r.err, "the adapter at " + a.port() + " is in use by another program"))
            << r.err;
        // Closing the descriptor drops the lock before the request count is checked.
        close(held);
    }
    EXPECT_EQ(a.sim.requestCount(), 0u);

    // runTool works without a SimAdapter, so the --port value is given directly.
    Result r = ctltest::runTool({"--port", "/dev/no-such-adapter", "list"});
    EXPECT_RUN(r, 3);
    EXPECT_TRUE(has(r.err, "cannot open /dev/no-such-adapter: No such file or directory")) << r.err;

    // A port on which no adapter answers.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    r = ctltest::runTool({"--port", ptsname(master), "--json", "list"});
    close(master);
    EXPECT_RUN(r, 3);
    EXPECT_TRUE(has(r.err, "no Kestrix adapter answered there")) << r.err;
    // This failure too writes a JSON document, whose error carries status 3.
    EXPECT_EQ(document(r)["error"]["status"], 3);
}

// A port this user may not open (mode 000, the likeliest first error on real hardware) is
// told as permission denied, naming the group and the udev rule. Root opens any port, so
// as root the run is made as the unprivileged user nobody.
TEST(CtlAdapter, PermissionDeniedIsToldAsSuch) {
    SimAdapter a({10});
    // Mode 0 clears every permission bit on the simulator's pty.
    ASSERT_EQ(chmod(a.port().c_str(), 0), 0);
    std::vector<std::string> argv = {ctltest::toolPath(), "--port", a.port(), "--json", "list"};
    // setpriv switches to uid and gid 65534 with no supplementary groups. Without setpriv the test
    // is skipped rather than failed.
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "setpriv is not installed, so the test cannot become another user";
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // Process is used instead of run(), because the setpriv prefix must come before the tool's own
    // path in argv.
    ctltest::Process process(argv);
    const Result r = process.finish();
    EXPECT_RUN(r, 3);
    const std::string message = "permission denied on " + a.port() +
                                ": add your user to the 'plugdev' group and install the udev "
                                "rule shipped with this package (see README)";
    // stderr holds exactly one line: the "tornelctl: " prefix followed by the same message that
    // the JSON error carries.
    EXPECT_EQ(r.err, "tornelctl: " + message + "\n");
    EXPECT_EQ(document(r)["error"]["message"], message);
    EXPECT_EQ(a.sim.requestCount(), 0u);
}

TEST(CtlAdapter, TheUartLinkWithItsCrcTrailers) {
    // Framing::Crc makes the simulator use CRC-trailed frames. With --uart in place of --port,
    // both a read (list) and a write (set on drive 11) must work.
    SimAdapter a({10, 11}, {}, ksim::Framing::Crc);
    Result r = ctltest::runTool({"--uart", a.port(), "--json", "list"});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(doc["adapter"]["port"], a.port());
    EXPECT_EQ(doc["drives"].size(), 2u);
    r = ctltest::runTool({"--uart", a.port(), "set", "11", "currentLimit=1.5"});
    EXPECT_RUN(r, 0);
    EXPECT_FLOAT_EQ((a.sim.registerValue<float>(11, 0x016)), 1.5f);
}

TEST(CtlConfig, SettingsReachTheDriveAndUngivenCanSettingsStay) {
    SimAdapter a({10});
    // Termination is switched on first, so config, given no --termination, must keep it on. The
    // last output line reports the whole CAN set applied, with id and rate unchanged.
    a.sim.setRegister<uint8_t>(10, 0x004, 1);  // termination on
    Result r = a.run({"config", "10", "--current-limit", "3.25", "--torque-bandwidth", "800",
                      "--watchdog", "100"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out,
              "10: current limit set to 3.25 A\n10: torque bandwidth set to 800 Hz\n"
              "10: CAN settings applied: id 10, 1M, watchdog 100 ms, termination on\n");
    EXPECT_FLOAT_EQ((a.sim.registerValue<float>(10, 0x016)), 3.25f);
    EXPECT_EQ((a.sim.registerValue<uint16_t>(10, 0x018)), 800);
    EXPECT_EQ((a.sim.registerValue<uint16_t>(10, 0x003)), 100);
    EXPECT_EQ((a.sim.registerValue<uint8_t>(10, 0x004)), 1);
    // The drive is still at 1M, since no --can-rate was given.
    EXPECT_EQ(a.sim.driveInfo(10).rateMbps, 1);

    // A new id and rate: the drive moves to them.
    r = a.run(
        {"--json", "config", "10", "--can-id", "12", "--can-rate", "2M", "--termination", "off"});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(
        doc["done"][0],
        json::parse(
            R"({"can_id":12,"rate_mbps":2,"watchdog_ms":100,"termination":false,"what":"can"})"));
    EXPECT_FALSE(a.sim.hasDrive(10));
    ASSERT_TRUE(a.sim.hasDrive(12));
    EXPECT_EQ(a.sim.driveInfo(12).rateMbps, 2);
    EXPECT_EQ((a.sim.registerValue<uint8_t>(12, 0x004)), 0);
    r = a.run({"--rate", "2M", "-q", "get", "12", "canWatchdog"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out, "100\n");
}

TEST(CtlConfig, AnIdAnotherDriveAnswersAtIsRefusedUnlessForced) {
    // Drive 12 already exists, so moving drive 10 to id 12 is a conflict. The message quotes drive
    // 12's firmware version.
    SimAdapter a({10, 12});
    // Refused with nothing written, whatever else the command would have changed first.
    for (const bool asJson : {false, true}) {
        // --current-limit is in the command too, yet it must not be written before the conflict is
        // found.
        std::vector<std::string> args = {"config", "10", "--can-id", "12", "--current-limit", "2"};
        if (asJson) args.insert(args.begin(), "--json");
        const Result r = a.run(args);
        EXPECT_RUN(r, 1);
        EXPECT_TRUE(has(r.err, "a drive already answers at id 12 (firmware 2.4.0): giving drive "
                               "10 that id would leave two drives with it; nothing was changed "
                               "(choose a free id, or add --force)"))
            << r.err;
        if (asJson) {
            const json doc = document(r);
            EXPECT_EQ(doc["ok"], false);
            EXPECT_EQ(doc["error"]["status"], 1);
        }
    }
    EXPECT_EQ(ctltest::allWrites(a.sim), 0u);
    EXPECT_TRUE(a.sim.hasDrive(10));

    // The drive's own id is no conflict.
    Result r = a.run({"config", "10", "--can-id", "10", "--watchdog", "5"});
    EXPECT_RUN(r, 0);

    // --force: the user knows (the other drive is about to be moved, say).
    r = a.run({"config", "10", "--can-id", "12", "--force"});
    EXPECT_RUN(r, 0);
    EXPECT_FALSE(a.sim.hasDrive(10));
}

TEST(CtlActions, EachWritesItsRegisterAndSaysWhatWasDone) {
    struct Case {
        std::vector<std::string> args;
        uint16_t reg;
        uint16_t value;
        std::string line;
        std::string action;
    };
    const std::vector<Case> cases = {
        {{"save", "10"}, 0x080, 1, "10: settings stored in the drive's flash", "save"},
        {{"blink", "10"}, 0x08B, 1, "10: LEDs blinking", "blink"},
        {{"reset", "10"}, 0x088, 1, "10: drive restarting", "reset"},
        {{"clear", "10", "errors"}, 0x08A, 1, "10: errors cleared", "clear_errors"},
        {{"clear", "10", "warnings"}, 0x089, 1, "10: warnings cleared", "clear_warnings"},
        {{"zero", "10"}, 0x08C, 1, "10: the present position is the encoder's zero now", "zero"},
        {{"calibrate", "10"}, 0x083, 1, "10: motor calibration started", "calibrate"},
        {{"calibrate", "10", "--output-encoder"},
         0x084,
         1,
         "10: output encoder calibration started",
         "calibrate_output_encoder"},
        {{"test-encoder", "10", "main"},
         0x081,
         1,
         "10: main encoder test started",
         "test_main_encoder"},
        {{"test-encoder", "10", "output"},
         0x082,
         1,
         "10: output encoder test started",
         "test_output_encoder"},
        {{"mode", "10", "velocity-profile"},
         0x140,
         8,
         "10: control mode set to velocity-profile",
         "mode"},
        {{"enable", "10"}, 0x142, 39, "10: power stage enabled", "enable"},
        {{"disable", "10"}, 0x142, 64, "10: power stage disabled", "disable"},
    };
    // Each case gets a fresh SimAdapter, so writes from earlier cases do not count. Drive 11 is
    // there to show that nothing strays to another drive.
    for (const Case& c : cases) {
        SimAdapter a({10, 11});
        Result r = a.run(c.args);
        EXPECT_RUN(r, 0);
        EXPECT_EQ(r.out, c.line + "\n");
        const auto w = a.sim.registerWrites(10);
        ASSERT_EQ(w.size(), 1u) << c.args[0];
        EXPECT_EQ(w[0].reg, c.reg) << c.args[0];
        ASSERT_FALSE(w[0].value.empty());
        // The written value is read little-endian from its first byte, plus the second byte if
        // there is one. For example, the bytes {39, 0} give 39.
        EXPECT_EQ(w[0].value[0] | (w[0].value.size() > 1 ? w[0].value[1] << 8 : 0), c.value)
            << c.args[0];
        EXPECT_TRUE(a.sim.registerWrites(11).empty());

        // The JSON run reuses the adapter after its writes were checked. Only the action name in
        // the document is compared.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        r = a.run(args);
        EXPECT_RUN(r, 0);
        EXPECT_EQ(document(r)["action"], c.action);
    }
}

TEST(CtlBackup, BackupRestoreAndDryRun) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    const std::string file = dir.file("drive10.json");
    // Four backed-up settings get values away from their defaults. Position at 0x063 is also set,
    // to show it stays out of the backup.
    a.sim.setRegister<float>(10, 0x016, 2.5f);    // currentLimit
    a.sim.setRegister<uint16_t>(10, 0x018, 500);  // torqueBandwidth
    a.sim.setRegister<float>(10, 0x114, 7.75f);   // motionLimit2
    a.sim.setRegister<uint16_t>(10, 0x003, 40);   // canWatchdog
    a.sim.setRegister<float>(10, 0x063, 9.0f);    // position: a measurement, not backed up
    Result r = a.run({"backup", "10", file});
    EXPECT_RUN(r, 0);
    const json backup = json::parse(ctltest::readFile(file));
    EXPECT_EQ(backup["format"], "tornelctl-backup");
    EXPECT_EQ(backup["version"], 1);
    EXPECT_EQ(backup["drive"], 10);
    // The backup holds 14 registers in all.
    EXPECT_EQ(backup["registers"].size(), 14u);
    EXPECT_EQ(backup["registers"]["currentLimit"], 2.5);
    EXPECT_EQ(backup["registers"]["motionLimit2"], 7.75);
    EXPECT_EQ(backup["registers"]["canWatchdog"], 40);
    EXPECT_FALSE(backup["registers"].contains("position"));
    EXPECT_TRUE(ctltest::allWrites(a.sim) == 0);

    // The drive drifts from its backup.
    a.sim.setRegister<float>(10, 0x016, 1.0f);
    a.sim.setRegister<uint16_t>(10, 0x018, 100);
    a.sim.setRegister<float>(10, 0x114, 0.0f);
    a.sim.setRegister<uint16_t>(10, 0x003, 0);
    r = a.run({"--json", "restore", "10", file, "--dry-run"});
    EXPECT_RUN(r, 0);
    json doc = document(r);
    // Exactly the four drifted registers are listed as changes, and the other 10 of the 14 as
    // unchanged. The first listed change is canWatchdog, from 0 to 40.
    EXPECT_EQ(doc["changes"].size(), 4u);
    EXPECT_EQ(doc["changes"][0], json::parse(R"({"name":"canWatchdog","from":0,"to":40})"));
    EXPECT_EQ(doc["unchanged"], 10);
    EXPECT_EQ(ctltest::allWrites(a.sim), 0u) << "a dry run writes nothing";

    r = a.run({"restore", "10", file});
    EXPECT_RUN(r, 0);
    // Text output shows each change as old -> new with units, and a float of 1.0 prints as "1".
    EXPECT_TRUE(has(r.out, "10: currentLimit 1 A -> 2.5 A\n")) << r.out;
    EXPECT_FLOAT_EQ((a.sim.registerValue<float>(10, 0x016)), 2.5f);
    EXPECT_EQ((a.sim.registerValue<uint16_t>(10, 0x018)), 500);
    EXPECT_FLOAT_EQ((a.sim.registerValue<float>(10, 0x114)), 7.75f);
    EXPECT_EQ((a.sim.registerValue<uint16_t>(10, 0x003)), 40);
    // The restore leaves the CAN id as it was. It leaves position at 9.0, since position is not in
    // the backup.
    EXPECT_EQ(a.sim.driveInfo(10).canId, 10);
    EXPECT_FLOAT_EQ((a.sim.registerValue<float>(10, 0x063)), 9.0f);
    // Commands never travel in a restore, except the applies of the settings restored.
    for (const ksim::RegisterAccess& w : a.sim.registerWrites(10)) {
        // The span 0x080 to 0x08D contains the command registers that the actions test writes
        // (save, reset, blink, zero and others). Within it, only 0x085 and 0x08D may be written
        // during a restore.
        if (w.reg >= 0x080 && w.reg <= 0x08D) {
            EXPECT_TRUE(w.reg == 0x085 || w.reg == 0x08D) << std::hex << w.reg;
        }
    }

    // Nothing left to change: nothing written.
    const std::size_t writes = ctltest::allWrites(a.sim);
    r = a.run({"restore", "10", file});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(has(r.out, "matches the backup already")) << r.out;
    EXPECT_EQ(ctltest::allWrites(a.sim), writes);
}

TEST(CtlOutput, JsonStaysCleanWithTheLibraryLogOnStderr) {
    SimAdapter a({10});
    // --verbose turns on the library's log. The log must go to stderr only, so stdout stays a
    // single JSON document.
    const Result r = a.run({"--json", "--verbose", "blink", "10"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(document(r)["message"], "LEDs blinking");
    EXPECT_TRUE(has(r.err, "[KESTRIX] LEDs blining at ID:10")) << r.err;
    EXPECT_FALSE(has(r.out, "KESTRIX"));
}

// An empty id, as "$ID" gives with ID unset, is refused like any text that is no id.
TEST(CtlBadInput, AnEmptyDriveIdIsAUsageError) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    // Every command that takes a drive id is listed here, flash and watch included, and none may
    // reach the adapter.
    const std::vector<std::vector<std::string>> commands = {
        {"get", "", "temperature"},
        {"set", "", "currentLimit=2"},
        {"info", ""},
        {"config", "", "--watchdog", "100"},
        {"save", ""},
        {"blink", ""},
        {"reset", ""},
        {"clear", "", "errors"},
        {"zero", ""},
        {"calibrate", ""},
        {"test-encoder", "", "main"},
        {"mode", "", "idle"},
        {"enable", ""},
        {"disable", ""},
        {"backup", ""},
        {"restore", "", dir.file("b.json")},
        {"watch", "", "--duration", "1"},
        {"flash", ""},
    };
    for (const auto& args : commands) {
        const Result r = a.run(args);
        EXPECT_RUN(r, 2) << args[0];
        EXPECT_TRUE(has(r.err, "ID: '' is not a CAN id")) << args[0] << ": " << r.err;
    }
    EXPECT_EQ(a.sim.requestCount(), 0u);
}

// Names and paths are bytes: one that is not UTF-8 reaches the messages as typed and the
// JSON documents with U+FFFD in its place, and the command ends as it would otherwise.
TEST(CtlOutput, TextThatIsNotUtf8NeitherAbortsNorChangesTheOutcome) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    // These three bytes are U+FFFD in UTF-8. A lone \xE9, as in "temp\xE9", is not valid UTF-8.
    const std::string replaced = "\xEF\xBF\xBD";

    Result r = a.run({"get", "10", "temp\xE9"});
    EXPECT_RUN(r, 2);
    EXPECT_TRUE(has(r.err, "unknown register 'temp\xE9'")) << r.err;
    r = a.run({"--json", "get", "10", "temp\xE9"});
    EXPECT_RUN(r, 2);
    // The JSON message is compared whole, so it must also carry the trailing pointer to the
    // registers command. The text check above matched only its start.
    EXPECT_EQ(document(r)["error"]["message"],
              "unknown register 'temp" + replaced + "'; 'tornelctl registers' lists them all");

    // Here the invalid byte is in the file name. The backup is written under the exact bytes
    // given, and the text message shows them as typed. The JSON "file" field shows the replaced
    // form instead.
    const std::string file = dir.file("backup_\xE9.json");
    r = a.run({"backup", "10", file});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(has(r.out, "written to " + file)) << r.out;
    EXPECT_EQ(json::parse(ctltest::readFile(file))["format"], "tornelctl-backup");
    r = a.run({"--json", "backup", "10", file});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(document(r)["file"], dir.file("backup_" + replaced + ".json"));
    // A dry-run restore from that same file finds no changes, since the drive has not changed
    // since the backup was taken.
    r = a.run({"--json", "restore", "10", file, "--dry-run"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(document(r)["changes"].size(), 0u);
}

TEST(CtlRestore, ABackupThatCannotBeTakenAsItIsIsRefusedNamingTheFile) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    struct Case {
        std::string name, text, message;
    };
    // head leaves the registers object open. Each case supplies that object and the closing
    // braces.
    const std::string head = R"({"format": "tornelctl-backup", "version": 1, "registers": )";
    // 1e400 overflows a double while the JSON is parsed, and the parser's exception text is passed
    // on. 18446744073709551615 is 2^64−1 and −9223372036854775808 is −2^63, the limits of 64-bit
    // integers; both must fail the range check with the value quoted. Version 1.0 and the string
    // "1" are both refused as not whole numbers. A duplicate is caught both as a repeated key and
    // as currentLimit given both by name and by its hex id 0x016.
    const std::vector<Case> cases = {
        {"overflow.json", head + R"({"currentLimit": 1e400}})",
         "holds a value no register takes: [json.exception.out_of_range.406] number overflow"},
        {"huge.json", head + R"({"canWatchdog": 18446744073709551615}})",
         "value '18446744073709551615' for canWatchdog: out of range, 0 to 65535"},
        {"negative.json", head + R"({"canWatchdog": -9223372036854775808}})",
         "value '-9223372036854775808' for canWatchdog: out of range"},
        {"float-version.json", R"({"format": "tornelctl-backup", "version": 1.0, "registers": {}})",
         "format version is 1.0, not a whole number; this tornelctl reads version 1"},
        {"text-version.json", R"({"format": "tornelctl-backup", "version": "1", "registers": {}})",
         "format version is \"1\", not a whole number"},
        {"twice.json", head + R"({"currentLimit": 1, "currentLimit": 2}})",
         "\"currentLimit\" is given twice"},
        {"by-id.json", head + R"({"currentLimit": 1, "0x016": 2}})", "currentLimit is given twice"},
        {"dir", "", "cannot read backup " + dir.file("dir") + ": Is a directory"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        // The "dir" case makes a directory at the path instead of a file, so reading it fails with
        // "Is a directory".
        if (c.name == "dir")
            mkdir(path.c_str(), 0755);
        else
            std::ofstream(path) << c.text;
        // Each refusal has status 2 and names the file. The shared adapter must see no request at
        // all.
        const Result r = a.run({"restore", "10", path});
        EXPECT_RUN(r, 2) << c.name;
        EXPECT_TRUE(has(r.err, path)) << "names the file: " << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << c.name << ": " << r.err;
    }
    EXPECT_EQ(a.sim.requestCount(), 0u);
}

TEST(CtlSet, ASubnormalFloatIsAFloat) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    // 1e-40 and 2e-45 are below the smallest normal float, about 1.18e-38. They are still
    // representable as subnormals, so set, config and restore must all store them as those exact
    // float values. 1e-50 is below the smallest subnormal, about 1.4e-45, so as a float it would
    // be 0.
    Result r = a.run({"set", "10", "currentLimit=1e-40"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ((a.sim.registerValue<float>(10, 0x016)), 1e-40f);
    r = a.run({"config", "10", "--current-limit", "2e-45"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ((a.sim.registerValue<float>(10, 0x016)), 2e-45f);
    const std::string file = dir.file("b.json");
    std::ofstream(file)
        << R"({"format": "tornelctl-backup", "version": 1, "registers": {"motionLimit2": 1e-40}})";
    r = a.run({"restore", "10", file});
    EXPECT_RUN(r, 0);
    EXPECT_EQ((a.sim.registerValue<float>(10, 0x114)), 1e-40f);
    // A value that is no float at all, too small to be told from 0, is still refused.
    r = a.run({"set", "10", "currentLimit=1e-50"});
    EXPECT_RUN(r, 2);
    EXPECT_TRUE(has(r.err, "value '1e-50' for currentLimit: too small for a float")) << r.err;
}

}  // namespace
