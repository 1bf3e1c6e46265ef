// Command line of the kestrix-sim program.

#include "sim/options.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <qorvex/driver/kestrix_types.hpp>

namespace ksim {

namespace {

// Accepts only one to nine decimal digits, with no sign, blank or other character, so "+5", " 5"
// and "" all fail. Nine digits stay far below the range of unsigned long, so strtoul cannot
// overflow and the only range check needed is against `max`. Leading zeros are fine: "0010" gives
// 10.
bool toUnsigned(const std::string& s, unsigned long max, unsigned long& out) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = std::strtoul(s.c_str(), nullptr, 10);
    return out <= max;
}

// The value must be 0 to 8 and also a rate that qorvex::baudrateFromMbps accepts. `rate` is
// written only on success, so a caller's default survives a bad value.
bool toRate(const std::string& s, int& rate) {
    unsigned long v = 0;
    if (!toUnsigned(s, 8, v) || !qorvex::baudrateFromMbps(static_cast<long long>(v))) return false;
    rate = int(v);
    return true;
}

// A drive's CAN id, as a real drive can have one.
bool toDriveId(const std::string& s, unsigned long& id) {
    // A number that fits under kHighestDriveId can still be refused by qorvex::isDriveId.
    return toUnsigned(s, qorvex::kHighestDriveId, id) && qorvex::isDriveId(static_cast<long long>(id));
}

// "MS" or "MIN-MAX", whole milliseconds up to 10 s.
bool toLatency(const std::string& s, AdapterConfig& adapter) {
    // Without a dash, substr(0, npos) is the whole text and `high` copies `low`. "5-20" gives 5 to
    // 20. "20-5" fails, and so does "-5" because its low part is empty. `adapter` is untouched
    // unless both bounds are good.
    const auto dash = s.find('-');
    unsigned long low = 0, high = 0;
    if (!toUnsigned(s.substr(0, dash), 10000, low)) return false;
    high = low;
    if (dash != std::string::npos && (!toUnsigned(s.substr(dash + 1), 10000, high) || high < low))
        return false;
    adapter.latencyMin = std::chrono::milliseconds(low);
    adapter.latencyMax = std::chrono::milliseconds(high);
    return true;
}

// Appends rather than replaces, so callers pass a fresh or cleared vector. An empty item, as in
// "10,,11", fails. Items before a failing one stay appended. An empty text yields no items and
// fails through the emptiness check.
bool toIdList(const std::string& s, std::vector<uint16_t>& ids) {
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        unsigned long v = 0;
        if (!toDriveId(item, v)) return false;
        ids.push_back(uint16_t(v));
    }
    return !ids.empty();
}

// "VALUE" applies to every drive, "ID=VALUE" to one.
struct PerDrive {
    // Value given without an id. Empty means "not given", so an empty VALUE acts as if the option
    // were absent.
    std::string all;
    std::map<uint16_t, std::string> byId;
    // Splits at the first '='. Only the id is checked here; the value is kept as text and parsed
    // per drive in parseOptions. A later value for the same id, or a later plain value, replaces
    // the earlier one.
    bool add(const std::string& arg) {
        auto eq = arg.find('=');
        if (eq == std::string::npos) {
            all = arg;
            return true;
        }
        unsigned long id = 0;
        if (!toDriveId(arg.substr(0, eq), id)) return false;
        byId[uint16_t(id)] = arg.substr(eq + 1);
        return true;
    }
    // A per-id value wins over the plain one. Returns nullptr when neither is set.
    const std::string* get(uint16_t id) const {
        auto it = byId.find(id);
        if (it != byId.end()) return &it->second;
        return all.empty() ? nullptr : &all;
    }
};

}  // namespace

std::string usageText() {
    return "usage: kestrix-sim [OPTIONS]\n"
           "Simulates a Kestrix adapter and Tornel drives on a pseudo-terminal. Prints\n"
           "'PTY <slave path>' and 'SERIAL <serial>' and serves until standard input ends\n"
           "or a termination signal arrives.\n"
           "\n"
           "Drives:\n"
           "  --drives ID[,ID...]          CAN ids of the drives, 1 to 2000 (default 10,11,12); 'none' for none\n"
           "  --rate MBPS                  data rate of every drive's firmware: 1, 2, 5 or 8 (default 1)\n"
           "  --drive-rate ID=MBPS         data rate of one drive\n"
           "  --drive-version [ID=]V       drive firmware version, e.g. 2.4.0 or 2.4.0.a (default 2.4.0)\n"
           "  --version-after-update [ID=]V  version a drive reports once a new image has booted\n"
           "  --bootloader all|ID[,ID...]  drives waiting in their bootloader at start\n"
           "  --resets-to-bootloader [ID=]N  the N-th reset request restarts a drive into its\n"
           "                               bootloader (default 1; 0 = only a power cycle does)\n"
           "  --absent ID[,ID...]          drives that are switched off (never answer)\n"
           "  --position-step F            position change per update cycle (default 0.05)\n"
           "Adapter:\n"
           "  --adapter-version V          adapter firmware version (default 2.3.0)\n"
           "  --adapter-rate MBPS          CAN data rate at power-on and after a restart (default 1)\n"
           "  --serial TEXT                adapter serial number (default KX0001)\n"
           "  --missing-drive now|wait|silent  generic frame without a drive answer: 4,0 at once\n"
           "                               (default), 4,0 once the frame's wait byte has run out,\n"
           "                               or no answer\n"
           "  --bus-time                   delay generic answers by their CAN-FD time on the wire\n"
           "  --latency MS|MIN-MAX         link latency of every exchange, in ms (default 0): each\n"
           "                               answer leaves that long after its request was taken, a\n"
           "                               new draw from MIN-MAX each time. Requests are taken one\n"
           "                               at a time, in order, once the answer before has left\n"
           "  --link bare|crc              bare frames (USB, default) or CRC-32 trailers (UART)\n"
           "Faults (repeatable): --fault MATCH/ACTION[/COUNT...]\n"
           "  MATCH   any | cmd:ping|rate|add|generic|begin|end|update|reset|N\n"
           "          | step:reset|init|pageprog|boot | step:data[:PAGE[:FRAME]] | step:write[:PAGE]\n"
           "          | generic:N (N-th generic frame) | request:N (N-th request); add @ID to\n"
           "          restrict generic frames to one target drive\n"
           "  ACTION  noanswer | drive-silent | delay:MS | late[:MS] | at:MS | corrupt:INDEX\n"
           "          | truncate:N | extra:N | garbage:N | adapter-reset | disconnect | power-cycle\n"
           "  COUNT   once (default) | always | N (times) | skip:N (pass over the first N matches)\n"
           "  noanswer drops the adapter's answer; drive-silent makes the drive ignore the frame\n"
           "  (the adapter then fails it); late:MS sends the answer MS ms (default 1) after the host\n"
           "  stopped waiting for it (a generic frame's wait byte + 3 ms, or the command's timeout),\n"
           "  counted from the request's arrival; at:MS sends it MS ms after the request's arrival\n"
           "  (past any host deadline: at:510 for a 500 ms one); power-cycle restarts the target\n"
           "  drive (or @ID) into its bootloader before the frame is handled; adapter-reset restarts the adapter\n"
           "  instead of answering; disconnect closes the port (the host's writes fail with EIO).\n"
           "  After a restart (reset command or adapter-reset) requests that arrive within 5 ms\n"
           "  are ignored.\n"
           "  e.g. --fault step:data:7:17/noanswer   --fault step:init@11/power-cycle/skip:5\n"
           "Output:\n"
           "  --report FILE                write the final state as key=value lines at exit: one\n"
           "                               'adapter rate= firmware= serial= update_list= loop=\n"
           "                               requests= generic= updates= bus_us=' line, and per drive\n"
           "                               'drive id= configured_id= rate= mode= present= firmware=\n"
           "                               resets= bootloader_entries= inits= pages= refused= boots=\n"
           "                               verified= image_bytes= image_crc= writes= reads= updates='\n"
           "                               (image_crc: CRC-32/MPEG-2 of the received pages)\n"
           "  --image-dir DIR              write each drive's received image to DIR/drive-ID.bin\n"
           "  --no-stdin                   do not end at end of standard input\n"
           "  --help                       this text\n";
}

// Works in two passes. The loop parses adapter settings straight into `o` and gathers drive
// settings as text. Afterwards one DriveConfig is built per id, and each per-drive text is parsed
// and checked against the drive list. On failure `o` may already be partly filled.
bool parseOptions(const std::vector<std::string>& args, SimOptions& o, std::string& error) {
    std::vector<uint16_t> ids = {10, 11, 12};
    int rate = 1;
    PerDrive rates, versions, after, resets;
    std::set<uint16_t> inBootloader, absent;
    bool allInBootloader = false;
    // Starts from DriveConfig's own default, so it applies when --position-step is not given.
    float positionStep = DriveConfig{}.positionStep;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as this option's value and advances `i`, so the loop does not
        // see that value again.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        // Options without a value are tested before value() is called, so they never consume the
        // next argument.
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--bus-time") {
            o.adapter.busTimeModel = true;
        } else if (a == "--no-stdin") {
            o.watchStdin = false;
        } else if (!value(v)) {
            // Reached only when the last argument is not a flag. A known option keeps value()'s
            // "needs a value" message; anything else gets a message that replaces it.
            if (a.rfind("--", 0) != 0)
                error = "unexpected argument '" + a + "'";
            else if (a != "--drives" && a != "--rate" && a != "--drive-rate" &&
                     a != "--drive-version" && a != "--version-after-update" &&
                     a != "--bootloader" && a != "--resets-to-bootloader" && a != "--absent" &&
                     a != "--position-step" && a != "--adapter-version" && a != "--adapter-rate" &&
                     a != "--serial" && a != "--missing-drive" && a != "--link" && a != "--fault" &&
                     a != "--report" && a != "--image-dir" && a != "--latency")
                error = "unknown option '" + a + "'";
            return false;
        } else if (a == "--drives") {
            // "none" leaves the list empty, so no drives are simulated.
            ids.clear();
            if (v != "none" && !toIdList(v, ids))
                return error = "bad --drives list '" + v + "'", false;
        } else if (a == "--rate") {
            if (!toRate(v, rate)) return error = "bad --rate '" + v + "' (1, 2, 5 or 8)", false;
        } else if (a == "--drive-rate") {
            // The '=' is required here; a rate for every drive is given with --rate instead.
            if (v.find('=') == std::string::npos || !rates.add(v))
                return error = "bad --drive-rate '" + v + "'", false;
        } else if (a == "--drive-version") {
            if (!versions.add(v)) return error = "bad --drive-version '" + v + "'", false;
        } else if (a == "--version-after-update") {
            if (!after.add(v)) return error = "bad --version-after-update '" + v + "'", false;
        } else if (a == "--bootloader") {
            std::vector<uint16_t> l;
            // Repeated --bootloader options add up. "all" is a separate flag, so it also covers
            // ids listed elsewhere.
            if (v == "all")
                allInBootloader = true;
            else if (toIdList(v, l))
                inBootloader.insert(l.begin(), l.end());
            else
                return error = "bad --bootloader '" + v + "'", false;
        } else if (a == "--resets-to-bootloader") {
            if (!resets.add(v)) return error = "bad --resets-to-bootloader '" + v + "'", false;
        } else if (a == "--absent") {
            std::vector<uint16_t> l;
            if (!toIdList(v, l)) return error = "bad --absent '" + v + "'", false;
            absent.insert(l.begin(), l.end());
        } else if (a == "--position-step") {
            char* end = nullptr;
            positionStep = std::strtof(v.c_str(), &end);
            // strtof must consume the whole text (`*end` is then the terminator). The empty check
            // is needed because strtof on "" also leaves `end` at a terminator. `!(x > 0)` rejects
            // zero, negatives and NaN alike.
            if (v.empty() || *end || !(positionStep > 0))
                return error = "bad --position-step '" + v + "'", false;
        } else if (a == "--adapter-version") {
            auto ver = parseVersion(v);
            if (!ver) return error = "bad --adapter-version '" + v + "'", false;
            o.adapter.firmwareVersion = *ver;
        } else if (a == "--adapter-rate") {
            // toRate writes into the adapter's setting only on success.
            if (!toRate(v, o.adapter.rateMbps))
                return error = "bad --adapter-rate '" + v + "'", false;
        } else if (a == "--serial") {
            // Empty text, or text containing a space, tab, newline or '=', is refused.
            if (v.empty() || v.find_first_of(" \t\n=") != std::string::npos)
                return error = "bad --serial '" + v + "' (no blanks or '=')", false;
            o.adapter.serial = v;
        } else if (a == "--missing-drive") {
            if (v == "wait")
                o.adapter.missingDrive = MissingDrive::FailAfterWait;
            else if (v == "now")
                o.adapter.missingDrive = MissingDrive::FailNow;
            else if (v == "silent")
                o.adapter.missingDrive = MissingDrive::Silent;
            else
                return error = "bad --missing-drive '" + v + "'", false;
        } else if (a == "--latency") {
            if (!toLatency(v, o.adapter))
                return error = "bad --latency '" + v + "' (MS or MIN-MAX, up to 10000)", false;
        } else if (a == "--link") {
            if (v == "bare")
                o.framing = Framing::Bare;
            else if (v == "crc")
                o.framing = Framing::Crc;
            else
                return error = "bad --link '" + v + "' (bare or crc)", false;
        } else if (a == "--fault") {
            std::string why;
            auto f = parseFault(v, &why);
            if (!f) return error = "bad --fault '" + v + "': " + why, false;
            // Faults are kept in command-line order.
            o.faults.push_back(*f);
        } else if (a == "--report") {
            // A later --report or --image-dir replaces an earlier one.
            o.reportPath = v;
        } else if (a == "--image-dir") {
            o.imageDir = v;
        } else {
            // Any other argument ends up here after its following argument was taken as its value.
            // "foo bar" therefore reports "unknown option 'foo'".
            error = "unknown option '" + a + "'";
            return false;
        }
    }

    // Second pass. `seen` rejects an id listed twice, e.g. "--drives 10,10".
    std::set<uint16_t> seen;
    o.drives.clear();
    for (uint16_t id : ids) {
        if (!seen.insert(id).second)
            return error = "CAN id " + std::to_string(id) + " given twice", false;
        DriveConfig d;
        d.canId = id;
        d.rateMbps = rate;
        d.positionStep = positionStep;
        // The per-drive rate text is parsed only now; a drive without one keeps the --rate value.
        // A bad plain value is therefore reported only if some drive uses it.
        if (const std::string* s = rates.get(id); s && !toRate(*s, d.rateMbps))
            return error = "bad rate '" + *s + "' for drive " + std::to_string(id), false;
        if (const std::string* s = versions.get(id)) {
            auto ver = parseVersion(*s);
            if (!ver) return error = "bad version '" + *s + "'", false;
            d.firmwareVersion = *ver;
        }
        if (const std::string* s = after.get(id)) {
            auto ver = parseVersion(*s);
            if (!ver) return error = "bad version '" + *s + "'", false;
            d.versionAfterUpdate = *ver;
        }
        if (const std::string* s = resets.get(id)) {
            unsigned long n = 0;
            // Counts up to 1000000 are accepted, 0 included.
            if (!toUnsigned(*s, 1000000, n)) return error = "bad reset count '" + *s + "'", false;
            d.bootloaderAfterResets = unsigned(n);
        }
        d.startInBootloader = allInBootloader || inBootloader.count(id);
        d.present = !absent.count(id);
        o.drives.push_back(d);
    }
    // Per-id settings may name only listed drives. This check runs after the drives are built, so
    // a bad value for a listed drive is reported first.
    for (auto& m : {&rates.byId, &versions.byId, &after.byId, &resets.byId})
        for (auto& kv : *m)
            if (!seen.count(kv.first))
                return error = "no drive with CAN id " + std::to_string(kv.first), false;
    for (uint16_t id : inBootloader)
        if (!seen.count(id)) return error = "no drive with CAN id " + std::to_string(id), false;
    for (uint16_t id : absent)
        if (!seen.count(id)) return error = "no drive with CAN id " + std::to_string(id), false;
    return true;
}

}  // namespace ksim
