/*
 * Looks up catalogue registers by name or id, turns text into a register's raw bytes and back, and
 * reads or writes lists of registers over the drive link. findRegister or registerById yields a
 * RegisterInfo. parseValue (or valueFromNumber for backup numbers) builds a Value from text, and
 * formatValue shows one again in a form parseValue accepts. readRegisters and writeRegisters split
 * a list with frames() and pass each run through the library's Register. Every bad input leaves
 * through badValue or usageError as a thrown usage error that names the text.
 */
#include "ctl/registers.hpp"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <qorvex/driver/frame_ids.hpp>
#include <qorvex/driver/value_bounds.hpp>

#include "ctl/status.hpp"

namespace tornelctl {
namespace {

using R = qorvex::TornelReg_E;

// Never returns. The message names the register twice, e.g. "value 'x' for temperature: not a
// number (temperature is u8)".
[[noreturn]] void badValue(const RegisterInfo& reg, const std::string& text,
                           const std::string& why) {
    throw usageError("value '" + text + "' for " + reg.name + ": " + why + " (" + reg.name +
                     " is " + kindText(reg) + ")");
}

// Stores the lowest `reg.size` bytes of `v`, lowest first, so 0x1234 in a u16 becomes {0x34,
// 0x12}. Higher bits are dropped, so callers check the range first.
Value fromUnsigned(const RegisterInfo& reg, uint64_t v) {
    Value value;
    value.reg = &reg;
    for (uint16_t i = 0; i < reg.size; ++i) value.bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    return value;
}

// Copies the float's four bytes in host memory order, whatever `reg.size` says.
Value fromFloat(const RegisterInfo& reg, float f) {
    Value value;
    value.reg = &reg;
    std::memcpy(value.bytes.data(), &f, sizeof f);
    return value;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// At least three hex digits, zero-padded: 0x807 gives "0x807" and 0x5 gives "0x005".
std::string idText(qorvex::TornelReg_E id) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%03X", static_cast<unsigned>(id));
    return text;
}

std::string kindText(const RegisterInfo& reg) {
    switch (reg.kind) {
        case Kind::U8: return "u8";
        case Kind::U16: return "u16";
        case Kind::U32: return "u32";
        case Kind::Float: return "float";
        case Kind::Bytes: return "bytes[" + std::to_string(reg.size) + "]";
    }
    // Reached only for a kind outside the five cases.
    return "?";
}

const RegisterInfo& registerById(qorvex::TornelReg_E id) {
    if (const RegisterInfo* reg = qorvex::findRegisterInfo(id)) return *reg;
    throw usageError("register " + idText(id) +
                     " has no value type: it is not in the register table");
}

// Text that starts with a digit is an id, hex after "0x" and decimal otherwise. A bare "0x" is
// read as decimal, stops at 'x' and is refused. Other text is matched exactly as a name first.
// Only if that fails are the names searched again without case, just to build a hint; the last
// such match wins.
const RegisterInfo& findRegister(const std::string& text) {
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        errno = 0;
        char* end = nullptr;
        // errno is cleared above so that an overflow of strtoul can be told apart from a value
        // that merely fits.
        const unsigned long raw = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
        if (errno != 0 || *end != '\0' || raw > 0xFFFF)
            throw usageError("register '" + text + "': not a register id (0x000 to 0xFFFF)");
        return registerById(static_cast<R>(raw));
    }
    for (const RegisterInfo& reg : registerTable())
        if (reg.name == text) return reg;
    std::string hint;
    for (const RegisterInfo& reg : registerTable()) {
        if (strcasecmp(reg.name, text.c_str()) == 0)
            hint = std::string(" (did you mean ") + reg.name + "?)";
    }
    throw usageError("unknown register '" + text + "'" + hint +
                     "; 'tornelctl registers' lists them all");
}

uint64_t Value::asUnsigned() const {
    uint64_t v = 0;
    // Stops at 8 bytes so that a long byte field cannot shift past the 64 bits of `v`.
    for (uint16_t i = 0; i < reg->size && i < 8; ++i)
        v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
}

float Value::asFloat() const {
    float f = 0;
    // Always the first four bytes, whatever the register's kind.
    std::memcpy(&f, bytes.data(), sizeof f);
    return f;
}

Value valueOf(const RegisterInfo& reg, const void* bytes) {
    Value value;
    value.reg = &reg;
    // `bytes` must hold at least `reg.size` bytes.
    std::memcpy(value.bytes.data(), bytes, reg.size);
    return value;
}

std::optional<float> parseFloat(const std::string& text, std::string* why) {
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return std::nullopt;
    };
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // strtod would skip leading blanks and stop at trailing text, so both are refused here to
    // demand the whole text be a number.
    if (text.empty() || end == text.c_str() || *end != '\0' ||
        std::isspace(static_cast<unsigned char>(text[0])))
        return refuse("not a number");
    // Beyond a double either way: the text named a number, just not one a float holds.
    if (errno == ERANGE && std::isinf(d)) return refuse(qorvex::kFloatRangeText);
    // Underflow to exactly zero is refused. A subnormal result also sets ERANGE but is nonzero, so
    // it goes on to floatValueFault.
    if (errno == ERANGE && d == 0.0) return refuse(qorvex::kFloatTooSmallText);
    // The library's rule, which the Python module applies too.
    if (const char* fault = qorvex::floatValueFault(d)) return refuse(fault);
    return static_cast<float>(d);
}

Value parseValue(const RegisterInfo& reg, const std::string& text) {
    if (text.empty()) badValue(reg, text, "no value given");
    switch (reg.kind) {
        case Kind::U8:
        case Kind::U16:
        case Kind::U32: {
            const bool hex =
                text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
            // A negative text that is a whole number ("-1", "-2.5") gets the range message rather
            // than "not a whole number". "-x" falls through to the digit check below.
            if (text[0] == '-') {
                char* end = nullptr;
                std::strtod(text.c_str(), &end);
                if (*end == '\0')
                    badValue(reg, text, qorvex::unsignedRangeText(reg.size));
            }
            // Also refuses a leading '+' or blank, which strtoull would otherwise accept.
            if (!std::isdigit(static_cast<unsigned char>(text[0])))
                badValue(reg, text, "not a whole number");
            errno = 0;
            char* end = nullptr;
            const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
            // Trailing text after the integer: "1.5" parses fully as a double and gets "not a
            // whole number", while "12ab" gets "not a number".
            if (*end != '\0') {
                // "1.5" and "1e3" are numbers, just not whole ones.
                char* fend = nullptr;
                std::strtod(text.c_str(), &fend);
                badValue(reg, text, *fend == '\0' ? "not a whole number" : "not a number");
            }
            // ERANGE means the text overflowed 64 bits. The second test catches values that fit in
            // 64 bits but not in the kind, e.g. 256 for a u8.
            if (errno == ERANGE || v > qorvex::unsignedMaximum(reg.size))
                badValue(reg, text, qorvex::unsignedRangeText(reg.size));
            return fromUnsigned(reg, v);
        }
        case Kind::Float: {
            std::string why;
            const std::optional<float> f = parseFloat(text, &why);
            if (!f) badValue(reg, text, why);
            return fromFloat(reg, *f);
        }
        case Kind::Bytes: {
            Value value;
            value.reg = &reg;
            size_t count = 0;
            std::string digits = text;
            // An optional 0x prefix. Blanks and ':' may stand only between whole pairs, so "01:ab"
            // is taken and "0:1ab" is refused at the ':'. The size check comes before each store
            // so no byte is written past `reg.size`.
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
                digits.erase(0, 2);
            int high = -1;
            for (char c : digits) {
                if (c == ' ' || c == ':') {
                    if (high >= 0) badValue(reg, text, "hex digits come in pairs, two per byte");
                    continue;
                }
                const int d = hexDigit(c);
                if (d < 0) badValue(reg, text, "not hex bytes");
                if (high < 0) {
                    high = d;
                    continue;
                }
                if (count >= reg.size)
                    badValue(reg, text, "more than " + std::to_string(reg.size) + " bytes");
                value.bytes[count++] = static_cast<uint8_t>(high << 4 | d);
                high = -1;
            }
            if (high >= 0) badValue(reg, text, "hex digits come in pairs, two per byte");
            if (count != reg.size)
                badValue(reg, text,
                         std::to_string(count) + " bytes given, " + std::to_string(reg.size) +
                             " needed");
            return value;
        }
    }
    badValue(reg, text, "no value kind");
}

// A fraction or exponent in the text is refused for integer registers before parsing. Everything
// else is checked exactly as parseValue does.
Value valueFromNumber(const RegisterInfo& reg, const std::string& text, bool isInteger) {
    if (reg.kind == Kind::Bytes) badValue(reg, text, "a byte field is written as hex text");
    if (reg.kind != Kind::Float && !isInteger) badValue(reg, text, "not a whole number");
    return parseValue(reg, text);
}

std::string floatText(float value) {
    char buffer[32];
    // to_chars without a format gives the shortest text that reads back as the same float, and 32
    // characters are enough for any float.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

std::string formatValue(const Value& value) {
    const RegisterInfo& reg = *value.reg;
    switch (reg.kind) {
        case Kind::U8:
        case Kind::U32: return std::to_string(value.asUnsigned());
        case Kind::U16: {
            // Only the status word is shown as four hex digits. The hex text still parses back,
            // because parseValue takes 0x-hex for integers.
            if (reg.id != R::statusWord) return std::to_string(value.asUnsigned());
            char text[8];
            std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value.asUnsigned()));
            return text;
        }
        case Kind::Float: return floatText(value.asFloat());
        case Kind::Bytes: {
            std::string text;
            char pair[4];
            for (uint16_t i = 0; i < reg.size; ++i) {
                // Lowercase pairs with no separators, which the byte parser above accepts as
                // written.
                std::snprintf(pair, sizeof pair, "%02x", value.bytes[i]);
                text += pair;
            }
            return text;
        }
    }
    return "?";
}

std::string formatWithUnit(const Value& value) {
    const std::string text = formatValue(value);
    return value.reg->hasUnit() ? text + " " + value.reg->unit : text;
}

namespace {

// Room for fields in one frame's payload after its header.
constexpr std::size_t kFieldRoom = qorvex::Register::kFrameSize - qorvex::Register::kHeaderSize;

// Consecutive runs of `values` that fit in one frame each: [begin, end) index pairs.
std::vector<std::pair<std::size_t, std::size_t>> frames(const std::vector<Value>& values) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t begin = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Each field costs 2 bytes plus its value's size. A run closes as soon as the next field
        // would overflow the room, and that field then starts the next run.
        const std::size_t field = 2u + values[i].reg->size;
        if (used + field > kFieldRoom) {
            runs.emplace_back(begin, i);
            begin = i;
            used = 0;
        }
        used += field;
    }
    // Closes the last run. An empty list gives no runs, so reads and writes of nothing succeed
    // without any traffic.
    if (begin < values.size()) runs.emplace_back(begin, values.size());
    return runs;
}

}  // namespace

// For each run, every register is queued with prepareFrame and prepare exchanges the frame with
// the drive. The answer is then unpacked field by field from just after the header. unPack returns
// the bytes it consumed, and 0 stops the read as failed.
bool readRegisters(qorvex::Kestrix& kestrix, uint16_t canId, std::vector<Value>& values) {
    qorvex::Register& reg = *kestrix.reg;
    for (const auto& [begin, end] : frames(values)) {
        for (std::size_t i = begin; i < end; ++i)
            reg.prepareFrame(qorvex::FRAME_READ_REGISTER, values[i].reg->id, nullptr);
        if (!reg.prepare(canId, qorvex::FRAME_READ_REGISTER)) return false;
        const uint8_t* pos = reg.getRxBuffer() + qorvex::Register::kHeaderSize;
        for (std::size_t i = begin; i < end; ++i) {
            const uint32_t taken = reg.unPack(values[i].reg->id, values[i].bytes.data(), pos);
            if (taken == 0) return false;
            pos += taken;
        }
    }
    return true;
}

// `framesDone` is set on both the failing and the succeeding path, so it always tells how many
// runs were answered before any failure.
bool writeRegisters(qorvex::Kestrix& kestrix, uint16_t canId, const std::vector<Value>& values,
                    int* framesDone) {
    qorvex::Register& reg = *kestrix.reg;
    int done = 0;
    for (const auto& [begin, end] : frames(values)) {
        for (std::size_t i = begin; i < end; ++i)
            reg.prepareFrame(qorvex::FRAME_WRITE_REGISTER, values[i].reg->id,
                             values[i].bytes.data());
        if (!reg.prepare(canId, qorvex::FRAME_WRITE_REGISTER)) {
            if (framesDone) *framesDone = done;
            return false;
        }
        ++done;
    }
    if (framesDone) *framesDone = done;
    return true;
}

}  // namespace tornelctl
