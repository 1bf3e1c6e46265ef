// Fault matchers and their text form.

#include <cstdlib>
#include <sstream>

#include "sim/faults.hpp"

#include <qorvex/driver/kestrix_types.hpp>

namespace ksim {

Match Match::any() { return Match{}; }

Match Match::onCommand(uint8_t command) {
    Match m;
    m.kind = Kind::Command;
    m.command = command;
    return m;
}

Match Match::onBootStep(BootStep step, int page, int frame) {
    Match m;
    m.kind = Kind::BootStep;
    m.step = step;
    m.page = page;
    m.frame = frame;
    return m;
}

Match Match::onGeneric(uint64_t n) {
    Match m;
    m.kind = Kind::GenericIndex;
    m.index = n;
    return m;
}

Match Match::onRequest(uint64_t n) {
    Match m;
    m.kind = Kind::RequestIndex;
    m.index = n;
    return m;
}

namespace {

// getline drops a trailing empty field, so it is added back: "a:" gives "a" and "", "::" gives
// three empty fields, and an empty string gives none.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

bool toNumber(const std::string& s, uint64_t& out) {
    // Only plain decimal digits, at most 18, so the value always fits in uint64_t; signs, spaces
    // and empty text are refused.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = std::strtoull(s.c_str(), nullptr, 10);
    return true;
}

// Stores the reason when the caller asked for one and always returns false, so callers can return
// it directly.
bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

bool parseMatch(std::string text, Match& m, std::string* error) {
    // An optional "@id" suffix binds the match to one CAN id, as in "cmd:ping@5"; without it canId
    // stays -1.
    auto at = text.find('@');
    int canId = -1;
    if (at != std::string::npos) {
        uint64_t id = 0;
        // Any id a frame can be addressed to: the flasher sends to ids no drive may have.
        if (!toNumber(text.substr(at + 1), id) || id > qorvex::kHighestCanId)
            return fail(error, "bad CAN id after @");
        canId = int(id);
        text = text.substr(0, at);
    }
    auto parts = split(text, ':');
    if (parts.empty()) return fail(error, "empty match");
    const std::string& what = parts[0];
    uint64_t n = 0;
    if (what == "any" && parts.size() == 1) {
        m = Match::any();
    } else if (what == "cmd" && parts.size() == 2) {
        static const std::pair<const char*, uint8_t> names[] = {
            {"ping", CMD_PING},       {"rate", CMD_RATE},   {"add", CMD_ADD},
            {"generic", CMD_GENERIC}, {"begin", CMD_BEGIN}, {"end", CMD_END},
            {"update", CMD_UPDATE},   {"reset", CMD_RESET}};
        bool found = false;
        // Names are tried first; otherwise a number up to 255 is taken as the command byte, as in
        // "cmd:7".
        for (auto& nm : names)
            if (parts[1] == nm.first) {
                m = Match::onCommand(nm.second);
                found = true;
            }
        if (!found) {
            if (!toNumber(parts[1], n) || n > 255)
                return fail(error, "unknown command '" + parts[1] + "'");
            m = Match::onCommand(uint8_t(n));
        }
    } else if (what == "step" && parts.size() >= 2) {
        static const std::pair<const char*, BootStep> steps[] = {
            {"reset", BootStep::Reset},       {"init", BootStep::Init},
            {"pageprog", BootStep::PageProg}, {"data", BootStep::Data},
            {"write", BootStep::Write},       {"boot", BootStep::Boot}};
        bool found = false;
        for (auto& st : steps)
            if (parts[1] == st.first) {
                m = Match::onBootStep(st.second);
                found = true;
            }
        if (!found) return fail(error, "unknown bootloader step '" + parts[1] + "'");
        // Data steps may name a page and a frame, write steps only a page, the others neither:
        // "step:data:3:31" is accepted, "step:write:3:1" is refused.
        size_t maxParts = m.step == BootStep::Data ? 4 : m.step == BootStep::Write ? 3 : 2;
        if (parts.size() > maxParts) return fail(error, "too many fields for step " + parts[1]);
        if (parts.size() >= 3) {
            if (!toNumber(parts[2], n) || n > 100000) return fail(error, "bad page number");
            m.page = int(n);
        }
        if (parts.size() >= 4) {
            if (!toNumber(parts[3], n) || n > 31) return fail(error, "bad frame number (0-31)");
            m.frame = int(n);
        }
    } else if ((what == "generic" || what == "request") && parts.size() == 2) {
        // Indices count from 1, so 0 is refused.
        if (!toNumber(parts[1], n) || n == 0) return fail(error, "bad index (counted from 1)");
        m = what == "generic" ? Match::onGeneric(n) : Match::onRequest(n);
    } else {
        return fail(error, "unknown match '" + text + "'");
    }
    m.canId = canId;
    return true;
}

bool parseAction(const std::string& text, Fault& f, std::string* error) {
    auto parts = split(text, ':');
    static const std::pair<const char*, FaultKind> plain[] = {
        {"noanswer", FaultKind::NoAnswer},
        {"drive-silent", FaultKind::DriveSilent},
        {"adapter-reset", FaultKind::AdapterReset},
        {"disconnect", FaultKind::Disconnect},
        {"power-cycle", FaultKind::PowerCycle}};
    static const std::pair<const char*, FaultKind> valued[] = {
        {"delay", FaultKind::Delay},     {"late", FaultKind::Late},       {"at", FaultKind::At},
        {"corrupt", FaultKind::Corrupt}, {"truncate", FaultKind::Truncate},
        {"extra", FaultKind::Extra},     {"garbage", FaultKind::Garbage}};
    if (parts.size() == 1) {
        for (auto& p : plain)
            if (parts[0] == p.first) {
                f.kind = p.second;
                return true;
            }
        // A bare "late" takes the value 1; "late:N" is parsed as a valued action below.
        if (parts[0] == "late") {  // just past the host's deadline
            f.kind = FaultKind::Late;
            f.value = 1;
            return true;
        }
    } else if (parts.size() == 2) {
        for (auto& p : valued)
            if (parts[0] == p.first) {
                uint64_t n = 0;
                // Values above 600000 are refused for every valued action.
                if (!toNumber(parts[1], n) || n > 600000)
                    return fail(error, "bad value for " + parts[0]);
                f.kind = p.second;
                f.value = uint32_t(n);
                return true;
            }
    }
    return fail(error, "unknown action '" + text + "'");
}

}  // namespace

std::optional<Fault> parseFault(const std::string& text, std::string* error) {
    // The text is MATCH/ACTION then any number of count fields, a later one overriding an earlier
    // one of its kind, as in "step:write:2/noanswer/once/skip:1".
    auto parts = split(text, '/');
    if (parts.size() < 2) {
        fail(error, "expected MATCH/ACTION[/COUNT]");
        return std::nullopt;
    }
    Fault f;
    if (!parseMatch(parts[0], f.match, error) || !parseAction(parts[1], f, error))
        return std::nullopt;
    for (size_t i = 2; i < parts.size(); ++i) {
        const std::string& c = parts[i];
        uint64_t n = 0;
        // "once" sets times to 1, "always" to -1, a bare positive number to itself, and "skip:N"
        // sets skip instead.
        if (c == "once") {
            f.times = 1;
        } else if (c == "always") {
            f.times = -1;
        } else if (c.rfind("skip:", 0) == 0 && toNumber(c.substr(5), n) && n < 1000000000) {
            f.skip = unsigned(n);
        } else if (toNumber(c, n) && n > 0 && n < 1000000000) {
            f.times = int(n);
        } else {
            fail(error, "bad count '" + c + "'");
            return std::nullopt;
        }
    }
    return f;
}

}  // namespace ksim
