// Drive configuration and control commands against the simulated drives: the
// register writes that reach the drive, the result lines, the update-mode refusal
// and the quiet adapter.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/sim_adapter.hpp"

using qorvex::Kestrix;
using qtest::DrivesSim;
using qtest::failLine;
using qtest::okLine;
using qtest::plainLine;
using qtest::StdoutCapture;

namespace {

// Runs each drive command against the simulated adapter and drives, and checks the register writes
// the drive receives and the line printed on stdout. One table, commandCases, feeds four
// parameterized tests: success, a drive that does not answer, update mode, and a quiet adapter
// built with DrivesSim(false). describe turns both the captured and the expected writes into one
// string, so a mismatch shows up as a readable diff. Further tests cover how control mode reaches
// the drive record, the CAN configuration cases with their id range, and the fatal error the
// transport raises on the sixth failed exchange in a row.
constexpr uint16_t kId = 12;

// One expected register write. It is converted to ksim::RegisterAccess so that it goes through the
// same formatting as the writes the simulator captured.
struct Write {
    uint16_t reg;
    ksim::Bytes value;
};

// Formats each access as "rrrr: vv vv; ", for example register 0x018 with {0xE8, 0x03} as "0018:
// e8 03; ". The 8-byte buffer fits "%04x:" for a 16-bit register (five characters and the
// terminator) and " %02x" (three characters and the terminator).
std::string describe(const std::vector<ksim::RegisterAccess>& writes) {
    std::string out;
    char b[8];
    for (const auto& w : writes) {
        std::snprintf(b, sizeof b, "%04x:", w.reg);
        out += b;
        for (uint8_t v : w.value) {
            std::snprintf(b, sizeof b, " %02x", v);
            out += b;
        }
        out += "; ";
    }
    return out;
}

// Expected writes are formatted by the same code as captured ones, so the two strings compare
// exactly.
std::string describe(const std::vector<Write>& writes) {
    std::vector<ksim::RegisterAccess> as;
    for (const auto& w : writes) as.push_back(ksim::RegisterAccess{w.reg, w.value});
    return describe(as);
}

// One command under test. run returns the command's own bool. successText and failureText are null
// together for commands that print nothing on either outcome.
struct CommandCase {
    const char* name;
    std::function<bool(Kestrix&)> run;
    std::vector<Write> writes;  // in frame order
    const char* successText;    // nullptr: the operation prints nothing
    const char* failureText;
};

// The texts must match the adapter's output character for character, so keep them exactly as they
// are. Most commands write a single 1 to one trigger register. TorqueBandwidth first writes its
// value little-endian (1000 = 0x03E8 becomes {0xE8, 0x03}) and then triggers 0x085. The ByRecord
// cases pass the Tornel record instead of the id and expect the same frame as the id form.
std::vector<CommandCase> commandCases() {
    using R = qorvex::TornelReg_E;
    return {
        {"Save",
         [](Kestrix& k) { return k.configTornelSave(kId); },
         {{0x080, {1}}},
         "Saving in flash successful at ID: ",
         "Saving in flash failed at ID: "},
        {"Blink",
         [](Kestrix& k) { return k.configTornelBlink(kId); },
         {{0x08B, {1}}},
         "LEDs blining at ID:",
         "Blinking failed at ID: "},
        {"EncoderZero",
         [](Kestrix& k) { return k.controlTornelSetEncoderZero(kId); },
         {{0x08C, {1}}},
         "Setting new zero position successful at ID: ",
         "Setting new zero position failed at ID: "},
        {"EncoderZeroByRecord",
         [](Kestrix& k) { return k.controlTornelSetEncoderZero(k.getTornelFromList(kId)); },
         {{0x08C, {1}}},
         "Setting new zero position successful at ID: ",
         "Setting new zero position failed at ID: "},
        {"Calibration",
         [](Kestrix& k) { return k.setupTornelCalibration(kId); },
         {{0x083, {1}}},
         "Starting calibration at ID: ",
         "Starting calibration failed at ID: "},
        {"CalibrationOutput",
         [](Kestrix& k) { return k.setupTornelCalibrationOutput(kId); },
         {{0x084, {1}}},
         "Starting output encoder calibration at ID: ",
         "Starting output encoder calibration failed at ID: "},
        {"TestOutputEncoder",
         [](Kestrix& k) { return k.setupTornelTestOutputEncoder(kId); },
         {{0x082, {1}}},
         "Output encoder test in progress at ID: ",
         "Output encoder test failed at ID: "},
        {"TestMainEncoder",
         [](Kestrix& k) { return k.setupTornelTestMainEncoder(kId); },
         {{0x081, {1}}},
         "Main encoder test in progress at ID: ",
         "Main encoder test failed at ID: "},
        {"PerformReset",
         [](Kestrix& k) { return k.setupTornelPerformReset(kId); },
         {{0x088, {1}}},
         "Reset in progress at ID: ",
         "Reset failed at ID: "},
        {"ExecuteCommand",
         [](Kestrix& k) { return k.executeCommand(kId, R::reg0087, "no luck at ", "done at "); },
         {{0x087, {1}}},
         "done at ",
         "no luck at "},
        {"CurrentLimit",
         [](Kestrix& k) { return k.configTornelSetCurrentLimit(kId, 12.5f); },
         {{0x016, {0x00, 0x00, 0x48, 0x41}}},
         "Setting new current limit successful at ID: ",
         "Setting new current limit failed at ID: "},
        {"TorqueBandwidth",
         [](Kestrix& k) { return k.configTornelTorqueBandwidth(kId, 1000); },
         {{0x018, {0xE8, 0x03}}, {0x085, {1}}},
         "Bandwidth succesfully changed at ID: ",
         "Bandwidth change failed at ID: "},
        {"ModeById",
         [](Kestrix& k) { return k.controlTornelMode(kId, qorvex::VELOCITY_PROFILE); },
         {{0x140, {8}}},
         "Setting control mode successful at ID: ",
         "Setting control mode failed at ID: "},
        {"ModeByRecord",
         [](Kestrix& k) {
             // Overload that takes the listed record; it must send the same single-byte mode write
             // as the id overload.
             return k.controlTornelMode(k.getTornelFromList(kId), qorvex::IMPEDANCE);
         },
         {{0x140, {3}}},
         "Setting control mode successful at ID: ",
         "Setting control mode failed at ID: "},
        {"Enable",
         [](Kestrix& k) { return k.controlTornelEnable(kId, true); },
         {{0x142, {0x27, 0x00}}},
         "Enabling successful at ID: ",
         "Enabling/Disabling failed at ID: "},
        {"Disable",
         [](Kestrix& k) { return k.controlTornelEnable(kId, false); },
         {{0x142, {0x40, 0x00}}},
         "Disabling successful at ID: ",
         "Enabling/Disabling failed at ID: "},
        {"EnableByRecord",
         [](Kestrix& k) { return k.controlTornelEnable(k.getTornelFromList(kId), true); },
         {{0x142, {0x27, 0x00}}},
         "Enabling successful at ID: ",
         "Enabling/Disabling failed at ID: "},
        {"ClearErrors",
         [](Kestrix& k) { return k.setupTornelClearErrors(kId); },
         {{0x08A, {1}}},
         nullptr,
         nullptr},
        {"ClearWarnings",
         [](Kestrix& k) { return k.setupTornelClearWarnings(kId); },
         {{0x089, {1}}},
         nullptr,
         nullptr},
    };
}

// Builds the expected stdout: the text followed by the id, such as "Reset failed at ID: 12",
// wrapped by okLine or failLine. Blink's success text has no trailing space, so it expects
// "ID:12". A null text expects an empty string.
std::string resultLine(const char* text, bool ok) {
    if (text == nullptr) return "";
    return ok ? okLine(text + std::to_string(kId)) : failLine(text + std::to_string(kId));
}

// Fixture with no state of its own; each test reads its case through GetParam().
class DriveCommand : public ::testing::TestWithParam<CommandCase> {};

// A present, listed drive must take exactly the table's writes, in order, and print the success
// line.
TEST_P(DriveCommand, WritesItsRegistersAndReportsSuccess) {
    const CommandCase& c = GetParam();
    DrivesSim s;
    s.listDrive(kId);
    // Drains the writes made while listing the drive, so that only the command's own writes are
    // compared.
    s.takeWrites(kId);
    StdoutCapture out;
    EXPECT_TRUE(c.run(*s.kestrix));
    EXPECT_EQ(out.finish(), resultLine(c.successText, true));
    EXPECT_EQ(describe(s.takeWrites(kId)), describe(c.writes));
}

// An absent drive gives false and the failure line after exactly one generic frame.
TEST_P(DriveCommand, ReportsFailureWhenTheDriveDoesNotAnswer) {
    const CommandCase& c = GetParam();
    DrivesSim s;
    s.listDrive(kId);
    s.sim.setDrivePresent(kId, false);
    // Resets the generic-frame counter so that only the command's frames are counted.
    s.takeGenericCount();
    StdoutCapture out;
    EXPECT_FALSE(c.run(*s.kestrix));
    EXPECT_EQ(out.finish(), resultLine(c.failureText, false));
    // One frame was tried, and none is retried.
    EXPECT_EQ(s.takeGenericCount(), 1u);
}

// In update mode the command still prints its failure line, but an unchanged request count shows
// it was refused before anything was sent.
TEST_P(DriveCommand, RefusesInUpdateModeWithoutSending) {
    const CommandCase& c = GetParam();
    DrivesSim s;
    s.listDrive(kId);
    s.forceUpdateMode(true);
    const auto before = s.sim.requestCount();
    StdoutCapture out;
    EXPECT_FALSE(c.run(*s.kestrix));
    EXPECT_EQ(out.finish(), resultLine(c.failureText, false));
    EXPECT_EQ(s.sim.requestCount(), before);
}

// With a quiet adapter, success, an absent drive and update mode all return the same results as
// the verbose adapter, and nothing at all is printed.
TEST_P(DriveCommand, QuietAdapterPrintsNothingWithTheSameResults) {
    const CommandCase& c = GetParam();
    DrivesSim s(false);
    s.listDrive(kId);
    s.takeWrites(kId);
    StdoutCapture out;
    EXPECT_TRUE(c.run(*s.kestrix));
    EXPECT_EQ(describe(s.takeWrites(kId)), describe(c.writes));
    // The order matters: the drive goes absent first, then update mode is forced on top of it, and
    // each later call must still fail.
    s.sim.setDrivePresent(kId, false);
    EXPECT_FALSE(c.run(*s.kestrix));
    s.forceUpdateMode(true);
    EXPECT_FALSE(c.run(*s.kestrix));
    EXPECT_EQ(out.finish(), "");
}

// Each case's name becomes the test-name suffix, so the names must stay unique and valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Operations, DriveCommand, ::testing::ValuesIn(commandCases()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- control mode and the drive record ------------------------------------------------

TEST(ControlTornelMode, AcceptedModeReachesTheRecordRefusedOneDoesNot) {
    // The record's control mode changes only when the drive accepts the mode. The simulator
    // register shows the byte the drive actually received.
    DrivesSim s;
    s.listDrive(kId);
    // The reference stays valid because nothing adds to the drive list in this test.
    qorvex::Tornel& t = s.kestrix->getTornelFromList(kId);
    StdoutCapture quiet;
    ASSERT_TRUE(s.kestrix->controlTornelMode(kId, qorvex::POSITION_PID));
    EXPECT_EQ(t.getControlMode(), qorvex::POSITION_PID);
    EXPECT_EQ(s.sim.registerValue<uint8_t>(kId, ksim::reg::controlMode), 1);

    // When the drive does not answer, the record keeps POSITION_PID.
    s.sim.setDrivePresent(kId, false);
    EXPECT_FALSE(s.kestrix->controlTornelMode(kId, qorvex::VELOCITY_PID));
    EXPECT_EQ(t.getControlMode(), qorvex::POSITION_PID);

    // The drive is back, but update mode refuses the change, so the record is still unchanged.
    s.sim.setDrivePresent(kId, true);
    s.forceUpdateMode(true);
    EXPECT_FALSE(s.kestrix->controlTornelMode(kId, qorvex::VELOCITY_PID));
    EXPECT_EQ(t.getControlMode(), qorvex::POSITION_PID);
}

// With update mode either off or on, an unlisted id throws before anything is printed or sent. So
// the list look-up comes before the update-mode check.
TEST(ControlTornelMode, UnlistedDriveThrowsBeforeAnythingElseEvenInUpdateMode) {
    for (bool updateMode : {false, true}) {
        SCOPED_TRACE(updateMode);
        DrivesSim s;
        s.addDrive(kId);  // on the bus, not on the list
        s.forceUpdateMode(updateMode);
        const auto before = s.sim.requestCount();
        StdoutCapture out;
        std::string thrown;
        // If nothing is thrown, thrown stays empty and the text comparison below fails.
        try {
            s.kestrix->controlTornelMode(kId, qorvex::IMPEDANCE);
        } catch (const char* text) {
            thrown = text;
        }
        EXPECT_EQ(thrown, "getTornelFromList(id): Id not found on the list!");
        EXPECT_EQ(out.finish(), "");
        EXPECT_EQ(s.sim.requestCount(), before);
    }
}

// ---- CAN configuration ------------------------------------------------------------------

struct CanCase {
    // One CAN configuration request. An empty writes list means the call must return false and
    // send nothing. lines holds the full expected stdout, in order.
    const char* name;
    uint16_t newId;
    qorvex::KestrixBaudrate_E rate;
    uint32_t watchdogMs;
    bool termination;
    std::vector<Write> writes;  // empty: nothing may be sent
    std::vector<std::string> lines;
};

// The ids 9, 2001 and 0 fall outside [10, 2000] and are refused. 10 and 2000 are the accepted
// bounds. Each accepted case writes the new id as four little-endian bytes (2000 gives {0xD0,
// 0x07, 0, 0}), then the rate, the low 16 bits of the watchdog, termination as 0 or 1, and finally
// 1 to 0x08D. The printed watchdog keeps the full requested value.
std::vector<CanCase> canCases() {
    // The same refusal line is shared by all three out-of-range cases.
    const std::string range =
        failLine("CAN config change failed, ID out of range! Please use a valid ID [10-2000]");
    return {
        {"IdNineOutOfRange", 9, qorvex::BAUD_1M, 0, false, {}, {range}},
        {"Id2001OutOfRange", 2001, qorvex::BAUD_1M, 0, false, {}, {range}},
        {"IdZeroOutOfRange", 0, qorvex::BAUD_8M, 0, true, {}, {range}},
        {"LowestIdNoWatchdog",
         10,
         qorvex::BAUD_1M,
         0,
         false,
         {{0x001, {10, 0, 0, 0}},
          {0x002, {0x40, 0x42, 0x0F, 0x00}},
          {0x003, {0, 0}},
          {0x004, {0}},
          {0x08D, {1}}},
         {plainLine("Drive ID: 12 was changed to ID: 10"), plainLine("It's baudrate is now 1Mbps"),
          plainLine("It's CAN timeout (watchdog) is now disabled"),
          plainLine("It's CAN termination resistor is disabled"),
          okLine("CAN config change successful!")}},
        {"HighestIdWatchdogBeyond16Bits",
         2000,
         qorvex::BAUD_5M,
         70000,
         true,
         {{0x001, {0xD0, 0x07, 0, 0}},
          {0x002, {0x40, 0x4B, 0x4C, 0x00}},
          {0x003, {0x70, 0x11}},  // 70000 & 0xFFFF = 4464
          {0x004, {1}},
          {0x08D, {1}}},
         {plainLine("Drive ID: 12 was changed to ID: 2000"),
          plainLine("It's baudrate is now 5Mbps"),
          plainLine("It's CAN timeout (watchdog) is now 70000ms"),
          plainLine("It's CAN termination resistor is enabled"),
          okLine("CAN config change successful!")}},
        {"SameIdFastRate",
         12,
         qorvex::BAUD_8M,
         100,
         true,
         {{0x001, {12, 0, 0, 0}},
          {0x002, {0x00, 0x12, 0x7A, 0x00}},
          {0x003, {100, 0}},
          {0x004, {1}},
          {0x08D, {1}}},
         {plainLine("Drive ID: 12 was changed to ID: 12"), plainLine("It's baudrate is now 8Mbps"),
          plainLine("It's CAN timeout (watchdog) is now 100ms"),
          plainLine("It's CAN termination resistor is enabled"),
          okLine("CAN config change successful!")}},
        {"TwoMegabit",
         300,
         qorvex::BAUD_2M,
         65536,
         false,
         {{0x001, {0x2C, 0x01, 0, 0}},
          {0x002, {0x80, 0x84, 0x1E, 0x00}},
          {0x003, {0, 0}},  // low 16 bits of 65536; the line still says 65536ms
          {0x004, {0}},
          {0x08D, {1}}},
         {plainLine("Drive ID: 12 was changed to ID: 300"), plainLine("It's baudrate is now 2Mbps"),
          plainLine("It's CAN timeout (watchdog) is now 65536ms"),
          plainLine("It's CAN termination resistor is disabled"),
          okLine("CAN config change successful!")}},
    };
}

// Fixture with no state of its own; the parameter is a CanCase.
class ConfigTornelCan : public ::testing::TestWithParam<CanCase> {};

// The drive is on the bus but not on the list, so configTornelCan needs no listed record.
TEST_P(ConfigTornelCan, WritesOneFrameAndReportsTheRequestedValues) {
    const CanCase& c = GetParam();
    DrivesSim s;
    s.addDrive(kId);
    // Taken before the call so the refused cases can show that no request went out.
    const auto before = s.sim.requestCount();
    StdoutCapture out;
    const bool ok = s.kestrix->configTornelCan(kId, c.newId, c.rate, c.watchdogMs, c.termination);
    std::string expected;
    for (const auto& l : c.lines) expected += l;
    EXPECT_EQ(out.finish(), expected);
    // Only a case with expected writes may succeed.
    EXPECT_EQ(ok, !c.writes.empty());
    // The drive takes its new id as soon as it applies the settings.
    EXPECT_EQ(describe(s.takeWrites(ok ? c.newId : kId)), describe(c.writes));
    if (c.writes.empty()) {
        EXPECT_EQ(s.sim.requestCount(), before);
    }
    // The adapter's own rate and drive list stay as they were.
    EXPECT_EQ(s.kestrix->getCurrentBaudrate(), qorvex::BAUD_1M);
    EXPECT_TRUE(s.kestrix->tornels.empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, ConfigTornelCan, ::testing::ValuesIn(canCases()),
                         [](const ::testing::TestParamInfo<CanCase>& info) {
                             return std::string(info.param.name);
                         });

// A drive that does not answer gets only the short failure line, without the per-setting lines.
TEST(ConfigTornelCanFailures, SilentDriveGivesTheShortFailureLine) {
    DrivesSim s;
    s.addDrive(kId);
    s.sim.setDrivePresent(kId, false);
    StdoutCapture out;
    EXPECT_FALSE(s.kestrix->configTornelCan(kId, 20, qorvex::BAUD_2M, 10, true));
    EXPECT_EQ(out.finish(), failLine("CAN config change failed!"));
}

// Update mode refuses without sending anything, and the drive keeps id 12.
TEST(ConfigTornelCanFailures, RefusedInUpdateModeWithTheShortFailureLine) {
    DrivesSim s;
    s.addDrive(kId);
    s.forceUpdateMode(true);
    const auto before = s.sim.requestCount();
    StdoutCapture out;
    EXPECT_FALSE(s.kestrix->configTornelCan(kId, 20, qorvex::BAUD_1M, 0, false));
    EXPECT_EQ(out.finish(), failLine("CAN config change failed!"));
    EXPECT_EQ(s.sim.requestCount(), before);
    EXPECT_TRUE(s.sim.hasDrive(kId));
}

// Id 5 is refused and id 20 is accepted, both without output. The accepted call moves the
// simulated drive to id 20.
TEST(ConfigTornelCanFailures, QuietAdapterPrintsNothing) {
    DrivesSim s(false);
    s.addDrive(kId);
    StdoutCapture out;
    EXPECT_FALSE(s.kestrix->configTornelCan(kId, 5, qorvex::BAUD_1M, 0, false));
    EXPECT_TRUE(s.kestrix->configTornelCan(kId, 20, qorvex::BAUD_1M, 0, false));
    EXPECT_EQ(out.finish(), "");
    // The drive moved to its new id.
    EXPECT_TRUE(s.sim.hasDrive(20));
    EXPECT_FALSE(s.sim.hasDrive(kId));
}

}  // namespace

namespace {

// The transport's fatal error on the sixth failed exchange in a row leaves the
// operation without a result line; the five before it are ordinary failures.
TEST(FatalLinkError, SixthFailedExchangeThrowsWithoutAResultLine) {
    // Each row is one operation and the line it prints on an ordinary failure. The diagnostics row
    // uses plainLine, not failLine.
    struct Row {
        const char* name;
        std::function<bool(Kestrix&)> run;
        std::string failure;
    } rows[] = {
        {"save", [](Kestrix& k) { return k.configTornelSave(kId); },
         failLine("Saving in flash failed at ID: 12")},
        {"can", [](Kestrix& k) { return k.configTornelCan(kId, 20, qorvex::BAUD_1M, 0, false); },
         failLine("CAN config change failed!")},
        {"diagnostics", [](Kestrix& k) { return k.setupTornelDiagnosticExtended(kId); },
         plainLine("Extended diagnostic failed at ID: 12")},
    };
    // Each row gets a fresh simulator, so the count of failed exchanges starts over for every
    // operation.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DrivesSim s;
        s.listDrive(kId);
        // The adapter itself stops answering: a drive that does not answer is reported
        // by the adapter and is no link failure.
        s.sim.addFault(ksim::Fault{ksim::Match::onCommand(ksim::CMD_GENERIC),
                                   ksim::FaultKind::NoAnswer, 0, -1});
        StdoutCapture out;
        // The first five calls return false and print their ordinary failure line.
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(row.run(*s.kestrix));
        std::string thrown;
        try {
            // The sixth call throws "Fatal communication error!" as a const char*.
            row.run(*s.kestrix);
        } catch (const char* text) {
            thrown = text;
        }
        EXPECT_EQ(thrown, "Fatal communication error!");
        std::string expected;
        for (int i = 0; i < 5; ++i) expected += row.failure;
        // The transport may announce the fatal error itself; no result line follows.
        const std::string printed = out.finish();
        // Output after the five failure lines may come from the transport. It must not contain a
        // "[KESTRIX]" line, which would be a result line.
        ASSERT_GE(printed.size(), expected.size());
        EXPECT_EQ(printed.substr(0, expected.size()), expected);
        EXPECT_EQ(printed.find("[KESTRIX]", expected.size()), std::string::npos)
            << printed.substr(expected.size());
    }
}

}  // namespace
