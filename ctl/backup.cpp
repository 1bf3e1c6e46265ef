/*
 * Builds, checks and writes back configuration backups of one drive. backupCommand reads every
 * configuration register plus the CAN rate, then sends the resulting JSON either to the console or
 * to a file that was opened before the adapter. restoreCommand first checks the whole file through
 * readBackupFile and backupValues, before any adapter is opened. It then reads the drive's present
 * values, compares raw bytes, and writes only the registers that differ. Both directions walk
 * configurationRegisters(), so the order on disk and the order of restore are the same. Writes go
 * through three paths: dedicated calls, one batched write, and one combined CAN call made last.
 */
#include "ctl/backup.hpp"

#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "ctl/adapter.hpp"
#include "ctl/commands.hpp"
#include "ctl/drives.hpp"
#include "ctl/files.hpp"
#include "ctl/status.hpp"

namespace tornelctl {

using R = qorvex::TornelReg_E;

// The list holds pointers into registerTable()'s entries, and the membership test in backupValues
// compares these pointers by address, so a register is configuration only if it is that very
// catalogue entry.
const std::vector<const RegisterInfo*>& configurationRegisters() {
    // The lambda runs once, on the first call; a function-local static is initialised only once,
    // even with concurrent callers.
    static const std::vector<const RegisterInfo*> regs = [] {
        std::vector<const RegisterInfo*> list;
        for (const RegisterInfo& reg : registerTable())
            if (reg.backedUp) list.push_back(&reg);
        return list;
    }();
    return regs;
}

Json backupDocument(uint16_t canId, const std::string& firmware, uint64_t canRateBitsPerSecond,
                    const std::vector<Value>& values) {
    Json doc = Json::object();
    doc["format"] = kBackupFormat;
    doc["version"] = kBackupVersion;
    doc["drive"] = canId;
    doc["firmware"] = firmware;
    doc["can_rate_bps"] = canRateBitsPerSecond;
    Json registers = Json::object();
    // Each value is stored under its register's name, so two values for the same register would
    // leave only the last one in the document.
    for (const Value& value : values) registers[value.reg->name] = valueJson(value);
    doc["registers"] = registers;
    return doc;
}

namespace {

// The text of a JSON number as the document holds it: an integer exactly (one beyond
// 64-bit signed too), a float in its shortest form.
std::string numberText(const Json& value) {
    // The unsigned test comes first because a value above the 64-bit signed range, such as
    // 18446744073709551615, fits only in uint64_t.
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
    // std::to_chars without a format writes the shortest text that reads back to the same double;
    // for example 0.1 becomes "0.1" and not 0.1000000000000000055…
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>());
    return std::string(buffer, r.ptr);
}

}  // namespace

// The checks run in this order: the format marker, the version's presence, that it is whole, that
// it equals kBackupVersion, and then the registers object. The first failure is the only one
// reported.
std::vector<Value> backupValues(const Json& document) {
    if (!document.is_object() || !document.contains("format") ||
        document["format"] != kBackupFormat)
        throw usageError(std::string("not a tornelctl backup (no \"format\": \"") + kBackupFormat +
                         "\")");
    if (!document.contains("version")) throw usageError("the backup has no format version");
    // A version written as 1.0 is a float, so it stops here with the "not a whole number" message
    // even though it equals kBackupVersion.
    if (!document["version"].is_number_integer())
        throw usageError("the backup's format version is " + serialized(document["version"]) +
                         ", not a whole number; this tornelctl reads version " +
                         std::to_string(kBackupVersion));
    if (document["version"] != kBackupVersion)
        throw usageError("the backup's format version is " + serialized(document["version"]) +
                         "; this tornelctl reads version " + std::to_string(kBackupVersion));
    if (!document.contains("registers") || !document["registers"].is_object())
        throw usageError("the backup has no \"registers\" object");

    std::map<R, Value> given;
    for (const auto& [name, value] : document["registers"].items()) {
        // An unknown name makes findRegister refuse it, so a backup naming a register the
        // catalogue lacks never reaches the checks below.
        const RegisterInfo& reg = findRegister(name);
        bool configuration = false;
        // A linear scan over the short configuration list; the match is by catalogue entry, so a
        // register given by id is accepted the same way as one given by name.
        for (const RegisterInfo* c : configurationRegisters())
            configuration = configuration || c == &reg;
        if (!configuration) {
            std::string names;
            // Builds a comma-separated list such as "a, b, c" for the message, with no comma
            // before the first name.
            for (const RegisterInfo* c : configurationRegisters())
                names += std::string(names.empty() ? "" : ", ") + c->name;
            throw usageError("register " + std::string(reg.name) +
                             " is not a configuration register and is never restored (" +
                             "a backup holds: " + names + ")");
        }
        // A true, a string or null is refused here, before any conversion is attempted.
        if (!value.is_number())
            throw usageError("value " + serialized(value) + " for " + reg.name + ": not a number (" +
                             std::string(reg.name) + " is " + kindText(reg) + ")");
        // By name and by id, or by two ids: which one was meant is not known.
        if (given.count(reg.id)) throw usageError(std::string(reg.name) + " is given twice");
        // The number's exact text and whether it was written as an integer are passed on, so that
        // valueFromNumber does the kind and range check against the register.
        given[reg.id] = valueFromNumber(reg, numberText(value), value.is_number_integer());
    }
    std::vector<Value> values;
    // The document's key order does not matter: the values come out in configurationRegisters()
    // order. A register the document leaves out is simply absent, so a partial backup restores
    // only what it names.
    for (const RegisterInfo* reg : configurationRegisters()) {
        const auto it = given.find(reg->id);
        if (it != given.end()) values.push_back(it->second);
    }
    return values;
}

std::vector<Value> readBackupFile(const std::string& path, const StopCheck& stopped) {
    // A backup is under a kilobyte; a path that goes on (/dev/zero) is not read for ever.
    const FileBytes file = readUpTo(path, kBackupMaxBytes, "backup", stopped);
    // When the file is over the limit, the whole file is refused and nothing of it is parsed.
    if (file.overLimit)
        throw usageError("backup " + path + " is more than " + std::to_string(kBackupMaxBytes) +
                         " bytes: not a tornelctl backup (one is under a kilobyte)");
    // The parser keeps the last of keys given twice; a backup that names a register
    // twice is refused instead, as `set` refuses it.
    std::vector<std::set<std::string>> objects;
    // objects is a stack with one key set per object that is open at that point of the parse. A
    // key is checked only against its own object, so "format" at the top and "format" inside a
    // nested object do not clash.
    std::string twice;
    const Json::parser_callback_t keysOnce = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) objects.emplace_back();
        if (event == Json::parse_event_t::object_end && !objects.empty()) objects.pop_back();
        // Only the first repeated key is kept. For
        // {"registers":{"currentLimit":1,"currentLimit":2}}, twice becomes "currentLimit" and the
        // parse still finishes.
        if (event == Json::parse_event_t::key && !objects.empty() && twice.empty() &&
            !objects.back().insert(parsed.get<std::string>()).second)
            twice = parsed.get<std::string>();
        // Returning true keeps every parsed value; the callback only watches and discards nothing.
        return true;
    };
    Json document;
    try {
        document = Json::parse(file.bytes, keysOnce);
    } catch (const Json::parse_error& error) {
        throw usageError("backup " + path + " is not JSON: " + error.what());
    } catch (const Json::exception& error) {
        // A number beyond a double (1e400) and the like.
        throw usageError("backup " + path + " holds a value no register takes: " + error.what());
    }
    // The duplicate is reported only after a successful parse, so malformed JSON always gets the
    // parse error instead.
    if (!twice.empty())
        throw usageError("backup " + path + ": \"" + twice + "\" is given twice");
    // A refusal from backupValues is thrown again with the path in front of its message, keeping
    // the usage status.
    try {
        return backupValues(document);
    } catch (const Failure& failure) {
        throw usageError("backup " + path + ": " + failure.what());
    }
}

// ---- the commands ----------------------------------------------------------------------

int backupCommand(Context& context) {
    const uint16_t id = context.options.ids.front();
    const std::string& path = context.options.file;
    // Before the adapter: a path that cannot be written is a usage error, nothing sent.
    std::optional<OutputFile> file;
    // The output file is opened here, ahead of openAdapter, so an unwritable path fails before the
    // bus is touched.
    if (!path.empty()) file.emplace(path, "backup", context.stopCheck());
    Adapter adapter = openAdapter(context.global(), context.global().rate);
    qorvex::Kestrix& k = *adapter.kestrix;
    // requireDrive both confirms the drive answers and gives the firmware version that goes into
    // the backup.
    const qorvex::version_ut version = requireDrive(k, id);

    std::vector<Value> values;
    // Each Value starts with empty bytes, and readRegisters fills them in place.
    for (const RegisterInfo* reg : configurationRegisters()) values.push_back(Value{reg, {}});
    // The CAN rate is read apart from the configuration list: it goes into can_rate_bps, not into
    // registers.
    std::vector<Value> rate = {Value{&registerById(R::canBaudrate), {}}};
    // Both reads must succeed; the || short-circuits, so the rate is not read once the first read
    // has failed.
    if (!readRegisters(k, id, values) || !readRegisters(k, id, rate))
        throw operationFailed("drive " + std::to_string(id) +
                              " stopped answering while its configuration was read");
    const Json backup = backupDocument(id, versionText(version), rate[0].asUnsigned(), values);

    // Without --file, JSON mode wraps the backup inside the command's document with file set to
    // null. Text mode prints the backup itself, indented by 2, so it can be redirected into a
    // file.
    if (path.empty()) {
        if (context.console.json()) {
            Json doc = document("backup");
            doc["ok"] = true;
            doc["adapter"] = adapterJson(adapter);
            doc["id"] = id;
            doc["file"] = nullptr;
            doc["backup"] = backup;
            context.console.document(serialized(doc));
        } else {
            context.console.result(serialized(backup, 2));
        }
        return kDone;
    }
    std::string error;
    // commit is reached only after a successful write, and whichever of the two fails fills error.
    if (!file->write(serialized(backup, 2) + "\n", &error) || !file->commit(&error)) {
        // A stop request is checked first, so a write cut short by a signal is reported as an
        // interruption and not as a write failure.
        checkStop(context);
        throw operationFailed("cannot write backup " + path + ": " + error);
    }
    Json doc = document("backup");
    doc["ok"] = true;
    doc["adapter"] = adapterJson(adapter);
    doc["id"] = id;
    doc["file"] = path;
    doc["registers"] = values.size();
    context.console.info(std::to_string(id) + ": " + std::to_string(values.size()) +
                         " configuration registers written to " + path);
    context.console.document(serialized(doc));
    return kDone;
}

int restoreCommand(Context& context) {
    const uint16_t id = context.options.ids.front();
    // Checked whole before the adapter is opened: a bad file sends nothing.
    const std::vector<Value> wanted = readBackupFile(context.options.file, context.stopCheck());

    Adapter adapter = openAdapter(context.global(), context.global().rate);
    qorvex::Kestrix& k = *adapter.kestrix;
    requireDrive(k, id);
    std::vector<Value> present;
    // present is built in the same order as wanted, so index i names the same register in both
    // vectors.
    for (const Value& v : wanted) present.push_back(Value{v.reg, {}});
    std::vector<Value> rate = {Value{&registerById(R::canBaudrate), {}}};
    if (!readRegisters(k, id, present) || !readRegisters(k, id, rate))
        throw operationFailed("drive " + std::to_string(id) +
                              " stopped answering while its configuration was read");

    std::vector<std::size_t> changed;
    // The comparison is of raw bytes over the register's size. A float that differs in any bit
    // counts as changed, while equal encodings, such as 2.5 on both sides, count as unchanged.
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (std::memcmp(wanted[i].bytes.data(), present[i].bytes.data(), wanted[i].reg->size) != 0)
            changed.push_back(i);

    Json doc = document("restore");
    doc["ok"] = true;
    doc["adapter"] = adapterJson(adapter);
    doc["id"] = id;
    doc["dry_run"] = context.options.dryRun;
    Json changes = Json::array();
    // With --dry-run a line reads "5: would change NAME old -> new"; otherwise it reads "5: NAME
    // old -> new".
    const std::string verb = context.options.dryRun ? " would change " : " ";
    for (const std::size_t i : changed) {
        changes.push_back({{"name", wanted[i].reg->name},
                           {"from", valueJson(present[i])},
                           {"to", valueJson(wanted[i])}});
        context.console.result(std::to_string(id) + ":" + verb + wanted[i].reg->name + " " +
                               formatWithUnit(present[i]) + " -> " + formatWithUnit(wanted[i]));
    }
    doc["changes"] = changes;
    // The number of registers in the backup whose bytes already match the drive's.
    doc["unchanged"] = wanted.size() - changed.size();
    if (changed.empty())
        context.console.info(std::to_string(id) + ": the configuration matches the backup already");

    // A dry run, or a backup that already matches, writes nothing but still prints the changes and
    // the document.
    if (!context.options.dryRun && !changed.empty()) {
        // This is the last point at which a stop request is honoured before the first write.
        checkStop(context);
        // The CAN settings go together, with the drive's present id and rate; the limits
        // are plain registers; the current limit and bandwidth through their own calls.
        std::vector<Value> plain;
        bool can = false;
        // The current limit and the torque bandwidth are written as the loop meets them; the rest
        // wait for one batched write, and the CAN call is made last. A failure part way leaves the
        // earlier writes in place on the drive.
        for (const std::size_t i : changed) {
            const R reg = wanted[i].reg->id;
            bool ok = true;
            if (reg == R::canWatchdog || reg == R::canTermination) {
                can = true;
            } else if (reg == R::currentLimit) {
                ok = k.configTornelSetCurrentLimit(id, wanted[i].asFloat());
            } else if (reg == R::torqueBandwidth) {
                ok = k.configTornelTorqueBandwidth(id,
                                                   static_cast<uint16_t>(wanted[i].asUnsigned()));
            } else {
                plain.push_back(wanted[i]);
            }
            if (!ok)
                throw operationFailed("drive " + std::to_string(id) + " did not take " +
                                      wanted[i].reg->name);
        }
        if (!plain.empty() && !writeRegisters(k, id, plain))
            throw operationFailed("drive " + std::to_string(id) + " did not take the limits");
        if (can) {
            // Both CAN settings are written together, with the drive's present id and
            // rate: one the backup does not hold stays as the drive has it.
            std::vector<Value> now = {Value{&registerById(R::canWatchdog), {}},
                                      Value{&registerById(R::canTermination), {}}};
            if (!readRegisters(k, id, now))
                throw operationFailed("drive " + std::to_string(id) + " stopped answering");
            uint32_t watchdog = static_cast<uint32_t>(now[0].asUnsigned());
            bool termination = now[1].asUnsigned() != 0;
            // The values are taken from every wanted entry, not only the changed ones. A CAN value
            // from the backup that already matched is still passed through unchanged.
            for (const Value& v : wanted) {
                if (v.reg->id == R::canWatchdog) watchdog = static_cast<uint32_t>(v.asUnsigned());
                if (v.reg->id == R::canTermination) termination = v.asUnsigned() != 0;
            }
            // This is the rate read before any write, that is, the one the drive was using when
            // restore began.
            const uint64_t bits = rate[0].asUnsigned();
            // An empty result means the drive reported a rate the library has no setting for, and
            // the CAN call is then refused.
            const auto driveRate = qorvex::baudrateFromBitsPerSecond(bits);
            if (!driveRate)
                throw operationFailed(
                    "drive " + std::to_string(id) + " reports a CAN rate of " +
                    std::to_string(bits) +
                    " bit/s, not 1, 2, 5 or 8 Mbps: its CAN settings cannot be written back");
            // The same id is passed as both the present and the new id, so restore never moves the
            // drive to another address.
            if (!k.configTornelCan(id, id, *driveRate, watchdog, termination))
                throw operationFailed("drive " + std::to_string(id) +
                                      " did not take the CAN settings");
        }
        context.console.info(std::to_string(id) + ": " + std::to_string(changed.size()) +
                             " registers restored ('tornelctl save " + std::to_string(id) +
                             "' keeps them after a power cycle)");
    }
    context.console.document(serialized(doc));
    return kDone;
}

}  // namespace tornelctl
