/*
 * Dispatches tornelctl's subcommands and carries out list, info, get, set, config, the one-line
 * actions, and registers. runCommand looks up the handler by command name, hands it a Context, and
 * turns every exception into an error line plus a JSON document with ok false and a status.
 * Commands that take register names or values resolve them before openAdapter, so bad input sends
 * nothing. Each handler talks to the drive through one Kestrix, prints human lines through
 * Console::result or info, and ends by emitting its JSON document through Console::document. The
 * padded helper lines up the text tables.
 */
#include "ctl/commands.hpp"

#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <qorvex/driver/kestrix_types.hpp>
#include <qorvex/driver/tornel.hpp>

#include "ctl/adapter.hpp"
#include "ctl/drives.hpp"
#include "ctl/json.hpp"
#include "ctl/registers.hpp"
#include "ctl/status.hpp"

namespace tornelctl {
namespace {

using R = qorvex::TornelReg_E;

// A byte of the form 10xxxxxx continues a UTF-8 character and is not counted. So "°C", which is
// three bytes, counts as 2, and padded("°C", 6) adds 4 spaces.
std::string padded(const std::string& text, std::size_t width) {
    // Columns count characters, not bytes ("°C").
    std::size_t shown = 0;
    for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
    // Text that fills or passes the width still gets one trailing space, so adjacent columns never
    // run together.
    return shown >= width ? text + " " : text + std::string(width - shown, ' ');
}

std::string driveLabel(uint16_t id) { return std::to_string(id) + ": "; }

// The one drive id of the commands that take one.
uint16_t theId(const Context& context) { return context.options.ids.front(); }

// This is the base success document: the command's name, ok set to true, and the adapter used.
// Handlers then add their own fields to it.
Json finished(Context& context, const Adapter& adapter) {
    Json doc = document(context.options.command);
    doc["ok"] = true;
    doc["adapter"] = adapterJson(adapter);
    return doc;
}

}  // namespace

// Throws Interrupted with the signal number; handlers call it between bus operations so a stop
// ends the command at that point.
void checkStop(const Context& context) {
    if (context.stopRequested()) throw Interrupted{context.stopSignal()};
}

int runCommand(const Options& options, Console& console, const std::atomic<int>* stop) {
    Context context{options, console, stop};
    // The map is built once. Several names share actionCommand, which picks its action again from
    // options.command.
    static const std::map<std::string, std::function<int(Context&)>> commands = {
        {"list", listCommand},     {"info", infoCommand},           {"get", getCommand},
        {"set", setCommand},       {"config", configCommand},       {"save", actionCommand},
        {"blink", actionCommand},  {"reset", actionCommand},        {"clear", actionCommand},
        {"zero", actionCommand},   {"calibrate", actionCommand},    {"test-encoder", actionCommand},
        {"mode", actionCommand},   {"enable", actionCommand},       {"disable", actionCommand},
        {"backup", backupCommand}, {"restore", restoreCommand},     {"watch", watchCommand},
        {"flash", flashCommand},   {"registers", registersCommand},  {"image", imageCommand},
    };
    // fail prints the message, emits a document with ok false and the status, marks interrupted
    // when asked, and returns the status as the exit code.
    auto fail = [&](int status, const std::string& message, bool interrupted = false) {
        console.error(message);
        Json doc = document(options.command);
        doc["ok"] = false;
        doc["error"] = {{"status", status}, {"message", message}};
        if (interrupted) doc["interrupted"] = true;
        console.document(serialized(doc));
        return status;
    };
    try {
        // at() throws std::out_of_range for a name missing from the map, and the std::exception
        // branch turns that into kFailed.
        return commands.at(options.command)(context);
    } catch (const Interrupted& stopped) {
        return fail(interruptedStatus(stopped.signalNumber), "interrupted", true);
    } catch (const Failure& failure) {
        // When a stop was requested, the failure is reported as the interruption, with the
        // signal's status, and not with its own text.
        if (context.stopRequested())
            return fail(interruptedStatus(context.stopSignal()), "interrupted", true);
        return fail(failure.status(), failure.what());
    } catch (const char* text) {
        if (context.stopRequested())
            return fail(interruptedStatus(context.stopSignal()), "interrupted", true);
        // A failure the library threw during an operation: its own text says what.
        return fail(kFailed, text ? text : "unknown error");
    } catch (const std::exception& error) {
        return fail(kFailed, error.what());
    }
}

// ---- list ------------------------------------------------------------------------------

int listCommand(Context& context) {
    const Globals& global = context.global();
    // Without --scan only the global rate is tried; with it, every rate in kBaudrates is tried in
    // that array's order.
    std::vector<qorvex::KestrixBaudrate_E> rates = {global.rate};
    if (context.options.scan)
        rates.assign(std::begin(qorvex::kBaudrates), std::end(qorvex::kBaudrates));

    Adapter adapter = openAdapter(global, global.rate);
    qorvex::Kestrix& k = *adapter.kestrix;
    struct Found {
        uint16_t id;
        qorvex::KestrixBaudrate_E rate;
        std::optional<qorvex::version_ut> version;
    };
    std::vector<Found> found;
    for (const qorvex::KestrixBaudrate_E rate : rates) {
        // The stop check comes before each rate's ping, so a scan can end between rates.
        checkStop(context);
        // ping switches the adapter to the rate first; the version is read at it too.
        for (const uint16_t id : k.ping(rate)) found.push_back({id, rate, readFirmware(k, id)});
    }
    // The adapter is put back to the global rate when a scan has left it at another.
    if (k.getCurrentBaudrate() != global.rate) k.configKestrixBaudrate(global.rate, false);

    Json doc = finished(context, adapter);
    Json rateList = Json::array();
    for (const auto rate : rates) rateList.push_back(static_cast<int>(rate));
    doc["rates_mbps"] = rateList;
    Json drives = Json::array();
    context.console.result(context.console.paint(
        padded("ID", 6) + padded("RATE", 6) + padded("FIRMWARE", 11) + "ACCEPTED", Paint::Heading));
    for (const Found& f : found) {
        Json d = Json::object();
        d["id"] = f.id;
        d["rate_mbps"] = static_cast<int>(f.rate);
        std::string line = padded(std::to_string(f.id), 6) + padded(rateText(f.rate), 6);
        // An empty version means the drive answered the ping but not the firmware read. It is
        // still listed, with firmware and accepted set to null.
        if (f.version) {
            const qorvex::DriveFirmwareCheck check = checkFirmware(k, *f.version);
            const bool accepted = check.accepted;
            const std::string& remark = check.remark;
            d["firmware"] = versionText(*f.version);
            d["accepted"] = accepted;
            d["remark"] = remark.empty() ? Json(nullptr) : Json(remark);
            line += padded(versionText(*f.version), 11) +
                    context.console.paint(accepted ? "yes" : "no",
                                          accepted ? Paint::Good : Paint::Bad) +
                    (remark.empty() ? "" : "  " + remark);
        } else {
            d["firmware"] = nullptr;
            d["accepted"] = nullptr;
            d["remark"] = "did not answer the firmware version read";
            line += padded("?", 11) + "?  did not answer the firmware version read";
        }
        context.console.result(line);
        drives.push_back(d);
    }
    doc["drives"] = drives;
    int status = kDone;
    // No drive found is not thrown: the document still carries the tried rates and an empty drives
    // array, with ok false and status kFailed.
    if (found.empty()) {
        status = kFailed;
        doc["ok"] = false;
        const std::string hint =
            context.options.scan
                ? "no drive answered at any rate (are they powered, and the bus terminated?)"
                : "no drive answered at " + rateText(global.rate) +
                      "; 'tornelctl list --scan' tries every rate";
        doc["hint"] = hint;
        doc["error"] = {{"status", status}, {"message", hint}};
        context.console.error(hint);
    }
    context.console.document(serialized(doc));
    return status;
}

// ---- info ------------------------------------------------------------------------------

namespace {

std::string registerLine(const Value& value) {
    return "  " + padded(value.reg->name, 30) + padded(formatWithUnit(value), 20) +
           value.reg->label;
}

}  // namespace

// listDrive puts the drive on the library's list and returns its version; the extended diagnostics
// then fill that entry, which getState and getRegisterMirror read.
int infoCommand(Context& context) {
    const uint16_t id = theId(context);
    Adapter adapter = openAdapter(context.global(), context.global().rate);
    qorvex::Kestrix& k = *adapter.kestrix;
    const qorvex::version_ut version = listDrive(k, id);
    checkStop(context);
    if (!k.setupTornelDiagnosticExtended(id))
        throw operationFailed("drive " + std::to_string(id) +
                              " stopped answering during its extended diagnostics");

    const qorvex::Tornel& drive = k.getTornelFromList(id);
    const qorvex::Tornel::State state = drive.getState();
    const qorvex::Tornel::RegisterMirror mirror = drive.getRegisterMirror();
    // Decodes a register from the diagnostics' mirror copy; no further bus reads happen after the
    // diagnostics call.
    auto mirrored = [&mirror](const RegisterInfo& reg) {
        return valueOf(reg, qorvex::mirrorBytes(mirror, reg));
    };
    const Value status = mirrored(registerById(R::statusWord));
    const qorvex::DriveFirmwareCheck check = checkFirmware(k, version);
    const bool accepted = check.accepted;
    const std::string& remark = check.remark;

    Json doc = finished(context, adapter);
    doc["id"] = id;
    doc["firmware"] = versionText(version);
    doc["accepted"] = accepted;
    doc["remark"] = remark.empty() ? Json(nullptr) : Json(remark);
    doc["status_word"] = status.asUnsigned();
    doc["state"] = {{"position", number(state.position)},
                    {"velocity", number(state.velocity)},
                    {"torque", number(state.torque)},
                    {"output_position", number(state.outputEncoderPosition)},
                    {"output_velocity", number(state.outputEncoderVelocity)},
                    {"temperature", state.temperature},
                    {"status_word", state.statusWord}};

    Console& out = context.console;
    out.result(
        out.paint("Drive " + std::to_string(id), Paint::Heading) + "  firmware " +
        versionText(version) + " " +
        out.paint(accepted ? "(accepted)" : "(not accepted)", accepted ? Paint::Good : Paint::Bad) +
        (remark.empty() ? "" : " " + remark) + "  status word " + formatValue(status));
    out.result(out.paint("State", Paint::Heading));
    auto stateLine = [&out](const std::string& name, const std::string& value) {
        out.result("  " + padded(name, 30) + value);
    };
    stateLine("position", floatText(state.position));
    stateLine("velocity", floatText(state.velocity));
    stateLine("torque", floatText(state.torque));
    stateLine("output position", floatText(state.outputEncoderPosition));
    stateLine("output velocity", floatText(state.outputEncoderVelocity));

    // Every register the diagnostics read, by the catalogue's groups; the firmware
    // version is in the heading already.
    Json groups = Json::array();
    // Groups print in kRegisterGroups order, with the catalogue's order inside each group. Only
    // registers the diagnostics mirror are shown, and a group left empty prints no heading.
    for (const qorvex::RegisterGroup group : qorvex::kRegisterGroups) {
        std::vector<Value> values;
        for (const RegisterInfo& reg : registerTable())
            if (reg.group == group && reg.mirrored() && reg.id != R::firmwareVersion)
                values.push_back(mirrored(reg));
        if (values.empty()) continue;
        out.result(out.paint(qorvex::groupName(group), Paint::Heading));
        Json registers = Json::array();
        for (const Value& value : values) {
            out.result(registerLine(value));
            Json j = registerJson(value);
            // A register with no label gets a JSON null, not an empty string.
            j["label"] = value.reg->hasLabel() ? Json(value.reg->label) : Json(nullptr);
            registers.push_back(j);
        }
        groups.push_back({{"name", qorvex::groupName(group)}, {"registers", registers}});
    }
    doc["groups"] = groups;
    out.document(serialized(doc));
    return kDone;
}

// ---- get and set -----------------------------------------------------------------------

int getCommand(Context& context) {
    const uint16_t id = theId(context);
    std::vector<Value> values;
    // Every name is resolved before the adapter is opened, so a misspelt one sends nothing.
    for (const std::string& item : context.options.items)
        values.push_back(Value{&findRegister(item), {}});

    Adapter adapter = openAdapter(context.global(), context.global().rate);
    // One read covers all the registers. If it fails, nothing is printed and no value is reported.
    if (!readRegisters(*adapter.kestrix, id, values))
        throw operationFailed("drive " + std::to_string(id) + " did not answer the register read");

    Json doc = finished(context, adapter);
    doc["id"] = id;
    Json registers = Json::array();
    for (const Value& value : values) {
        registers.push_back(registerJson(value));
        // In quiet mode only the bare value is printed, one per line in the order given.
        if (context.console.quiet())
            context.console.result(formatValue(value));
        else
            context.console.result(std::string(value.reg->name) + " = " + formatWithUnit(value));
    }
    doc["registers"] = registers;
    context.console.document(serialized(doc));
    return kDone;
}

int setCommand(Context& context) {
    const uint16_t id = theId(context);
    std::vector<Value> values;
    std::set<R> seen;
    for (const std::string& item : context.options.items) {
        // The split is at the first '=', so "currentLimit=2.5" gives the register "currentLimit"
        // and the value text "2.5".
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            throw usageError("'" + item + "': write REG=VALUE, e.g. currentLimit=2.5");
        const RegisterInfo& reg = findRegister(item.substr(0, eq));
        // Duplicates are detected by register id, so the same register written once by name and
        // once by id is refused.
        if (!seen.insert(reg.id).second)
            throw usageError(std::string(reg.name) + " is given twice");
        values.push_back(parseValue(reg, item.substr(eq + 1)));
    }

    Adapter adapter = openAdapter(context.global(), context.global().rate);
    int frames = 0;
    // frames reports how many frames went out before the write stopped. 0 means nothing reached
    // the drive; 2 gives "only the first 2 frames".
    if (!writeRegisters(*adapter.kestrix, id, values, &frames)) {
        if (frames == 0)
            throw operationFailed("drive " + std::to_string(id) +
                                  " did not answer: nothing was written");
        throw operationFailed("drive " + std::to_string(id) +
                              " stopped answering: only the first " + std::to_string(frames) +
                              " frames of registers were written");
    }
    Json doc = finished(context, adapter);
    doc["id"] = id;
    Json registers = Json::array();
    for (const Value& value : values) {
        registers.push_back(registerJson(value));
        context.console.info(driveLabel(id) + value.reg->name + " set to " + formatWithUnit(value));
    }
    doc["registers"] = registers;
    context.console.document(serialized(doc));
    return kDone;
}

// ---- config and the one-line actions ---------------------------------------------------

int configCommand(Context& context) {
    const uint16_t id = theId(context);
    const ConfigChanges& change = context.options.config;
    Adapter adapter = openAdapter(context.global(), context.global().rate);
    qorvex::Kestrix& k = *adapter.kestrix;
    requireDrive(k, id);
    // Two drives at one id answer over each other and can then be told apart by nothing
    // the bus carries: refuse before anything is written.
    if (change.canId && *change.canId != id && !context.options.force) {
        if (const auto other = readFirmware(k, *change.canId))
            throw operationFailed(
                "a drive already answers at id " + std::to_string(*change.canId) +
                " (firmware " + versionText(*other) + "): giving drive " + std::to_string(id) +
                " that id would leave two drives with it; nothing was changed (choose a "
                "free id, or add --force)");
    }

    Json doc = finished(context, adapter);
    doc["id"] = id;
    Json done = Json::array();
    // did records a finished step in the document's done list and prints it. failed builds the
    // error, noting that earlier steps stay applied when there were any.
    auto did = [&](const std::string& what, Json detail, const std::string& line) {
        detail["what"] = what;
        done.push_back(detail);
        context.console.info(driveLabel(id) + line);
    };
    auto failed = [&](const std::string& what) {
        return operationFailed("drive " + std::to_string(id) + " did not take " + what +
                               (done.empty() ? "" : " (what was done before it stays done)"));
    };

    if (change.currentLimit) {
        if (!k.configTornelSetCurrentLimit(id, *change.currentLimit))
            throw failed("the current limit");
        did("current_limit", {{"value", number(*change.currentLimit)}, {"unit", "A"}},
            "current limit set to " + floatText(*change.currentLimit) + " A");
    }
    if (change.torqueBandwidth) {
        if (!k.configTornelTorqueBandwidth(id, *change.torqueBandwidth))
            throw failed("the torque bandwidth");
        did("torque_bandwidth", {{"value", *change.torqueBandwidth}, {"unit", "Hz"}},
            "torque bandwidth set to " + std::to_string(*change.torqueBandwidth) + " Hz");
    }
    // The CAN step comes after the current limit and the bandwidth, so those calls still reach the
    // drive at its present id and rate.
    if (change.anyCan()) {
        // The drive takes its four CAN settings together: what was not given stays as it is.
        std::vector<Value> now = {Value{&registerById(R::canBaudrate), {}},
                                  Value{&registerById(R::canWatchdog), {}},
                                  Value{&registerById(R::canTermination), {}}};
        if (!readRegisters(k, id, now)) throw failed("the CAN settings (reading the present ones)");
        const uint16_t newId = change.canId.value_or(id);
        // The new id is checked even when it is unchanged, so a drive sitting at an id outside the
        // assignable range needs --can-id before its CAN settings can be written.
        if (!qorvex::isAssignableDriveId(newId))
            throw usageError("drive " + std::to_string(id) + "'s CAN id is outside " +
                             std::to_string(qorvex::kLowestAssignedDriveId) + " to " +
                             std::to_string(qorvex::kHighestDriveId) +
                             ", the ids its CAN settings can be written with: give --can-id");
        auto rate = change.canRate;
        // Without --can-rate, the drive's own reported rate is used; a rate outside the library's
        // settings stops the command here.
        if (!rate) rate = qorvex::baudrateFromBitsPerSecond(now[0].asUnsigned());
        if (!rate)
            throw operationFailed("drive " + std::to_string(id) + " reports a CAN rate of " +
                                  std::to_string(now[0].asUnsigned()) +
                                  " bit/s, not 1, 2, 5 or 8 Mbps: give --can-rate");
        const uint32_t watchdog =
            change.watchdogMs.value_or(static_cast<uint32_t>(now[1].asUnsigned()));
        const bool termination = change.termination.value_or(now[2].asUnsigned() != 0);
        if (!k.configTornelCan(id, newId, *rate, watchdog, termination))
            throw failed("the CAN settings");
        did("can",
            {{"can_id", newId},
             {"rate_mbps", static_cast<int>(*rate)},
             {"watchdog_ms", watchdog},
             {"termination", termination}},
            "CAN settings applied: id " + std::to_string(newId) + ", " + rateText(*rate) +
                ", watchdog " +
                (watchdog == 0 ? std::string("off") : std::to_string(watchdog) + " ms") +
                ", termination " + (termination ? "on" : "off"));
        // The hint is printed only when the drive will answer at an id or rate other than the ones
        // tornelctl is using now.
        if (newId != id || *rate != context.global().rate)
            context.console.info("The drive answers at id " + std::to_string(newId) + ", " +
                                 rateText(*rate) + " from now on ('tornelctl save " +
                                 std::to_string(newId) + " --rate " + rateText(*rate) +
                                 "' keeps it after a power cycle).");
    }
    doc["done"] = done;
    context.console.document(serialized(doc));
    return kDone;
}

int actionCommand(Context& context) {
    const uint16_t id = theId(context);
    const Options& o = context.options;
    const std::string& c = o.command;
    Adapter adapter = openAdapter(context.global(), context.global().rate);
    qorvex::Kestrix& k = *adapter.kestrix;

    bool ok = false;
    // The action name in the JSON can differ from the command: clear becomes clear_errors or
    // clear_warnings, and calibrate can become calibrate_output_encoder.
    std::string action = c;
    std::string said;
    if (c == "save") {
        ok = k.configTornelSave(id);
        said = "settings stored in the drive's flash";
    } else if (c == "blink") {
        ok = k.configTornelBlink(id);
        said = "LEDs blinking";
    } else if (c == "reset") {
        ok = k.setupTornelPerformReset(id);
        said = "drive restarting";
    } else if (c == "clear") {
        // Any clearWhat other than "errors" clears the warnings.
        ok =
            o.clearWhat == "errors" ? k.setupTornelClearErrors(id) : k.setupTornelClearWarnings(id);
        action = "clear_" + o.clearWhat;
        said = o.clearWhat + " cleared";
    } else if (c == "zero") {
        ok = k.controlTornelSetEncoderZero(id);
        said = "the present position is the encoder's zero now";
    } else if (c == "calibrate") {
        ok = o.outputEncoder ? k.setupTornelCalibrationOutput(id) : k.setupTornelCalibration(id);
        action = o.outputEncoder ? "calibrate_output_encoder" : "calibrate";
        said = o.outputEncoder ? "output encoder calibration started" : "motor calibration started";
    } else if (c == "test-encoder") {
        // Any encoder other than "main" runs the output encoder test.
        ok = o.encoder == "main" ? k.setupTornelTestMainEncoder(id)
                                 : k.setupTornelTestOutputEncoder(id);
        action = "test_" + o.encoder + "_encoder";
        said = o.encoder + " encoder test started";
    } else if (c == "mode") {
        // The library sets a mode only for a drive on its list.
        listDrive(k, id);
        ok = k.controlTornelMode(id, o.mode);
        said = "control mode set to " + modeName(o.mode);
    } else if (c == "enable" || c == "disable") {
        ok = k.controlTornelEnable(id, c == "enable");
        said = c == "enable" ? "power stage enabled" : "power stage disabled";
    }
    // A false result, including a command that matched no branch above, is reported as the drive
    // not answering.
    if (!ok)
        throw operationFailed("drive " + std::to_string(id) + " did not answer: " + c +
                              " not done");

    Json doc = finished(context, adapter);
    doc["id"] = id;
    doc["action"] = action;
    if (c == "mode") doc["mode"] = modeName(o.mode);
    doc["message"] = said;
    context.console.info(driveLabel(id) + said);
    context.console.document(serialized(doc));
    return kDone;
}

// ---- registers -------------------------------------------------------------------------

int registersCommand(Context& context) {
    // No adapter is opened: the list comes from the catalogue alone.
    Console& out = context.console;
    Json doc = document("registers");
    doc["ok"] = true;
    Json list = Json::array();
    // --names leaves out the heading and prints bare names, but the JSON document always holds
    // every field.
    if (!context.options.names)
        out.result(out.paint(padded("NAME", 30) + padded("ID", 8) + padded("TYPE", 11) +
                                 padded("UNIT", 7) + "MEANING",
                             Paint::Heading));
    for (const RegisterInfo& reg : registerTable()) {
        list.push_back({{"name", reg.name},
                        {"id", reg.raw()},
                        {"type", kindText(reg)},
                        {"size", reg.size},
                        {"unit", reg.hasUnit() ? Json(reg.unit) : Json(nullptr)},
                        {"label", reg.hasLabel() ? Json(reg.label) : Json(nullptr)}});
        if (context.options.names)
            out.result(reg.name);
        else
            out.result(padded(reg.name, 30) + padded(idText(reg.id), 8) +
                       padded(kindText(reg), 11) + padded(reg.unit, 7) + reg.label);
    }
    doc["registers"] = list;
    out.document(serialized(doc));
    return kDone;
}

}  // namespace tornelctl
