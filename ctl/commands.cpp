#include "ctl/commands.hpp"

#include <cstdio>
#include <exception>
#include <functional>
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

std::string padded(const std::string& text, std::size_t width) {
    // Columns count characters, not bytes ("°C").
    std::size_t shown = 0;
    for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
    return shown >= width ? text + " " : text + std::string(width - shown, ' ');
}

std::string driveLabel(uint16_t id) { return std::to_string(id) + ": "; }

// The one drive id of the commands that take one.
uint16_t theId(const Context& context) { return context.options.ids.front(); }

Json finished(Context& context, const Adapter& adapter) {
    Json doc = document(context.options.command);
    doc["ok"] = true;
    doc["adapter"] = adapterJson(adapter);
    return doc;
}

}  // namespace

void checkStop(const Context& context) {
    if (context.stopRequested()) throw Interrupted{context.stopSignal()};
}

int runCommand(const Options& options, Console& console, const std::atomic<int>* stop) {
    Context context{options, console, stop};
    static const std::map<std::string, std::function<int(Context&)>> commands = {
        {"list", listCommand},     {"info", infoCommand},           {"get", getCommand},
        {"set", setCommand},       {"config", configCommand},       {"save", actionCommand},
        {"blink", actionCommand},  {"reset", actionCommand},        {"clear", actionCommand},
        {"zero", actionCommand},   {"calibrate", actionCommand},    {"test-encoder", actionCommand},
        {"mode", actionCommand},   {"enable", actionCommand},       {"disable", actionCommand},
        {"backup", backupCommand}, {"restore", restoreCommand},     {"watch", watchCommand},
        {"flash", flashCommand},   {"registers", registersCommand},
    };
    auto fail = [&](int status, const std::string& message, bool interrupted = false) {
        console.error(message);
        Json doc = document(options.command);
        doc["ok"] = false;
        doc["error"] = {{"status", status}, {"message", message}};
        if (interrupted) doc["interrupted"] = true;
        console.document(doc.dump());
        return status;
    };
    try {
        return commands.at(options.command)(context);
    } catch (const Interrupted& stopped) {
        return fail(interruptedStatus(stopped.signalNumber), "interrupted", true);
    } catch (const Failure& failure) {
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
    std::vector<qorvex::KestrixBaudrate_E> rates = {global.rate};
    if (context.options.scan)
        rates = {qorvex::BAUD_1M, qorvex::BAUD_2M, qorvex::BAUD_5M, qorvex::BAUD_8M};

    Adapter adapter = openAdapter(global, global.rate);
    qorvex::Kestrix& k = *adapter.kestrix;
    struct Found {
        uint16_t id;
        qorvex::KestrixBaudrate_E rate;
        std::optional<qorvex::version_ut> version;
    };
    std::vector<Found> found;
    for (const qorvex::KestrixBaudrate_E rate : rates) {
        checkStop(context);
        // ping switches the adapter to the rate first; the version is read at it too.
        for (const uint16_t id : k.ping(rate)) found.push_back({id, rate, readFirmware(k, id)});
    }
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
        if (f.version) {
            const bool accepted = versionAccepted(k, *f.version);
            const std::string remark = versionRemark(k, *f.version);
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
    if (found.empty()) {
        status = kFailed;
        doc["ok"] = false;
        const std::string hint =
            context.options.scan
                ? "no drive answered at any rate (are they powered, and the bus terminated?)"
                : "no drive answered at " + rateText(global.rate) +
                      "; 'tornelctl list --scan' tries every rate";
        doc["hint"] = hint;
        context.console.error(hint);
    }
    context.console.document(doc.dump());
    return status;
}

// ---- info ------------------------------------------------------------------------------

namespace {

struct Group {
    const char* name;
    std::vector<R> registers;
};

// The extended diagnostics, grouped for reading; every register they read is in one group.
const std::vector<Group>& diagnosticGroups() {
    static const std::vector<Group> groups = {
        {"CAN", {R::canBaudrate, R::canWatchdog, R::canTermination}},
        {"Motor",
         {R::currentLimit, R::torqueBandwidth, R::shuntResistance, R::motorCalibrationMode}},
        {"Output encoder", {R::outputEncoderCalibrationMode, R::reg0024, R::reg0023}},
        {"Limits",
         {R::positionLimit0, R::positionLimit1, R::motionLimit0, R::motionLimit1, R::motionLimit2,
          R::motionLimit3, R::accelerationControl0, R::accelerationControl1,
          R::accelerationControl2, R::accelerationControl3}},
        {"Status", {R::statusWord, R::temperature}},
        {"Other registers",
         {R::reg0010, R::reg0011, R::reg0012, R::reg0017, R::reg0019, R::reg001A, R::reg001B,
          R::reg001C, R::reg001D, R::reg0020, R::reg0021, R::reg0022, R::reg0025, R::reg0100,
          R::reg0101, R::reg0102, R::reg0103, R::reg0104, R::reg0105, R::reg0160, R::reg0800,
          R::reg0801, R::reg0803, R::reg0804, R::reg0806, R::reg0808, R::reg0809, R::reg080A,
          R::reg080B, R::reg080C, R::reg080D, R::reg080E, R::reg0810}},
    };
    return groups;
}

// Each register of the record, by id, as the bytes the diagnostics stored.
std::map<R, Value> mirrorValues(const qorvex::Tornel::RegisterMirror& m) {
    std::map<R, Value> values;
    auto add = [&values](R id, const auto& field) {
        values[id] = valueOf(registerById(id), &field);
    };
    add(R::firmwareVersion, m.firmwareVersion);
    add(R::reg0803, m.reg0803);
    add(R::reg0800, m.reg0800);
    add(R::reg0801, m.reg0801);
    add(R::reg0804, m.reg0804);
    add(R::reg001B, m.reg001B);
    add(R::reg001C, m.reg001C);
    add(R::statusWord, m.statusWord);
    add(R::reg0806, m.reg0806);
    add(R::temperature, m.temperature);
    add(R::reg0023, m.reg0023);
    add(R::reg0024, m.reg0024);
    add(R::reg0100, m.reg0100);
    add(R::reg0101, m.reg0101);
    add(R::reg0102, m.reg0102);
    add(R::reg0103, m.reg0103);
    add(R::reg0104, m.reg0104);
    add(R::reg0105, m.reg0105);
    add(R::reg0809, m.reg0809);
    add(R::reg080A, m.reg080A);
    add(R::reg080B, m.reg080B);
    add(R::reg080C, m.reg080C);
    add(R::reg080D, m.reg080D);
    add(R::reg080E, m.reg080E);
    add(R::reg0810, m.reg0810);
    add(R::shuntResistance, m.shuntResistance);
    add(R::reg0010, m.reg0010);
    add(R::canBaudrate, m.canBaudrate);
    add(R::canWatchdog, m.canWatchdog);
    add(R::canTermination, m.canTermination);
    add(R::reg0011, m.reg0011);
    add(R::reg001D, m.reg001D);
    add(R::motorCalibrationMode, m.motorCalibrationMode);
    add(R::reg0012, m.reg0012);
    add(R::currentLimit, m.currentLimit);
    add(R::reg0017, m.reg0017);
    add(R::reg0020, m.reg0020);
    add(R::reg0025, m.reg0025);
    add(R::outputEncoderCalibrationMode, m.outputEncoderCalibrationMode);
    add(R::reg0021, m.reg0021);
    add(R::torqueBandwidth, m.torqueBandwidth);
    add(R::reg0022, m.reg0022);
    add(R::reg0019, m.reg0019);
    add(R::reg001A, m.reg001A);
    add(R::reg0808, m.reg0808);
    add(R::positionLimit0, m.positionLimit0);
    add(R::positionLimit1, m.positionLimit1);
    add(R::motionLimit2, m.motionLimit2);
    add(R::motionLimit3, m.motionLimit3);
    add(R::motionLimit0, m.motionLimit0);
    add(R::motionLimit1, m.motionLimit1);
    add(R::accelerationControl1, m.accelerationControl1);
    add(R::accelerationControl2, m.accelerationControl2);
    add(R::accelerationControl0, m.accelerationControl0);
    add(R::accelerationControl3, m.accelerationControl3);
    add(R::reg0160, m.reg0160);
    return values;
}

std::string registerLine(const Value& value) {
    return "  " + padded(value.reg->name, 30) + padded(formatWithUnit(value), 20) +
           value.reg->label;
}

}  // namespace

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
    const std::map<R, Value> values = mirrorValues(drive.getRegisterMirror());
    const Value& status = values.at(R::statusWord);
    const bool accepted = versionAccepted(k, version);
    const std::string remark = versionRemark(k, version);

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

    Json groups = Json::array();
    for (const Group& group : diagnosticGroups()) {
        out.result(out.paint(group.name, Paint::Heading));
        Json registers = Json::array();
        for (const R reg : group.registers) {
            const Value& value = values.at(reg);
            out.result(registerLine(value));
            Json j = registerJson(value);
            if (!value.reg->label.empty()) j["label"] = value.reg->label;
            registers.push_back(j);
        }
        groups.push_back({{"name", group.name}, {"registers", registers}});
    }
    doc["groups"] = groups;
    out.document(doc.dump());
    return kDone;
}

// ---- get and set -----------------------------------------------------------------------

int getCommand(Context& context) {
    const uint16_t id = theId(context);
    std::vector<Value> values;
    for (const std::string& item : context.options.items)
        values.push_back(Value{&findRegister(item), {}});

    Adapter adapter = openAdapter(context.global(), context.global().rate);
    if (!readRegisters(*adapter.kestrix, id, values))
        throw operationFailed("drive " + std::to_string(id) + " did not answer the register read");

    Json doc = finished(context, adapter);
    doc["id"] = id;
    Json registers = Json::array();
    for (const Value& value : values) {
        registers.push_back(registerJson(value));
        if (context.console.quiet())
            context.console.result(formatValue(value));
        else
            context.console.result(value.reg->name + " = " + formatWithUnit(value));
    }
    doc["registers"] = registers;
    context.console.document(doc.dump());
    return kDone;
}

int setCommand(Context& context) {
    const uint16_t id = theId(context);
    std::vector<Value> values;
    std::set<R> seen;
    for (const std::string& item : context.options.items) {
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            throw usageError("'" + item + "': write REG=VALUE, e.g. currentLimit=2.5");
        const RegisterInfo& reg = findRegister(item.substr(0, eq));
        if (!seen.insert(reg.id).second) throw usageError(reg.name + " is given twice");
        values.push_back(parseValue(reg, item.substr(eq + 1)));
    }

    Adapter adapter = openAdapter(context.global(), context.global().rate);
    int frames = 0;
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
    context.console.document(doc.dump());
    return kDone;
}

// ---- config and the one-line actions ---------------------------------------------------

namespace {

std::optional<qorvex::KestrixBaudrate_E> rateFromBitsPerSecond(uint64_t bits) {
    switch (bits) {
        case 1000000: return qorvex::BAUD_1M;
        case 2000000: return qorvex::BAUD_2M;
        case 5000000: return qorvex::BAUD_5M;
        case 8000000: return qorvex::BAUD_8M;
        default: return std::nullopt;
    }
}

}  // namespace

int configCommand(Context& context) {
    const uint16_t id = theId(context);
    const ConfigChanges& change = context.options.config;
    Adapter adapter = openAdapter(context.global(), context.global().rate);
    qorvex::Kestrix& k = *adapter.kestrix;
    requireDrive(k, id);

    Json doc = finished(context, adapter);
    doc["id"] = id;
    Json done = Json::array();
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
    if (change.anyCan()) {
        // The drive takes its four CAN settings together: what was not given stays as it is.
        std::vector<Value> now = {Value{&registerById(R::canBaudrate), {}},
                                  Value{&registerById(R::canWatchdog), {}},
                                  Value{&registerById(R::canTermination), {}}};
        if (!readRegisters(k, id, now)) throw failed("the CAN settings (reading the present ones)");
        const uint16_t newId = change.canId.value_or(id);
        if (newId < qorvex::kLowestDriveId || newId > qorvex::kHighestDriveId)
            throw usageError("drive " + std::to_string(id) + "'s CAN id is outside " +
                             std::to_string(qorvex::kLowestDriveId) + " to " +
                             std::to_string(qorvex::kHighestDriveId) +
                             ", the ids its CAN settings can be written with: give --can-id");
        auto rate = change.canRate;
        if (!rate) rate = rateFromBitsPerSecond(now[0].asUnsigned());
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
        if (newId != id || *rate != context.global().rate)
            context.console.info("The drive answers at id " + std::to_string(newId) + ", " +
                                 rateText(*rate) + " from now on ('tornelctl save " +
                                 std::to_string(newId) + " --rate " + rateText(*rate) +
                                 "' keeps it after a power cycle).");
    }
    doc["done"] = done;
    context.console.document(doc.dump());
    return kDone;
}

int actionCommand(Context& context) {
    const uint16_t id = theId(context);
    const Options& o = context.options;
    const std::string& c = o.command;
    Adapter adapter = openAdapter(context.global(), context.global().rate);
    qorvex::Kestrix& k = *adapter.kestrix;

    bool ok = false;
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
    if (!ok)
        throw operationFailed("drive " + std::to_string(id) + " did not answer: " + c +
                              " not done");

    Json doc = finished(context, adapter);
    doc["id"] = id;
    doc["action"] = action;
    if (c == "mode") doc["mode"] = modeName(o.mode);
    doc["message"] = said;
    context.console.info(driveLabel(id) + said);
    context.console.document(doc.dump());
    return kDone;
}

// ---- registers -------------------------------------------------------------------------

int registersCommand(Context& context) {
    Console& out = context.console;
    Json doc = document("registers");
    doc["ok"] = true;
    Json list = Json::array();
    if (!context.options.names)
        out.result(out.paint(padded("NAME", 30) + padded("ID", 8) + padded("TYPE", 11) +
                                 padded("UNIT", 7) + "MEANING",
                             Paint::Heading));
    for (const RegisterInfo& reg : registerTable()) {
        list.push_back({{"name", reg.name},
                        {"id", reg.raw()},
                        {"type", kindText(reg)},
                        {"size", reg.size},
                        {"unit", reg.unit.empty() ? Json(nullptr) : Json(reg.unit)},
                        {"label", reg.label.empty() ? Json(nullptr) : Json(reg.label)}});
        if (context.options.names)
            out.result(reg.name);
        else
            out.result(padded(reg.name, 30) + padded(idText(reg.id), 8) +
                       padded(kindText(reg), 11) + padded(reg.unit, 7) + reg.label);
    }
    doc["registers"] = list;
    out.document(doc.dump());
    return kDone;
}

}  // namespace tornelctl
