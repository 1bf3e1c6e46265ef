#pragma once
// Registers by name: the library's register catalogue looked up by name or id; values
// parsed and shown by their register's kind; and reads and writes of any list of
// registers, in as few frames as they fit.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/driver/register.hpp>
#include <qorvex/driver/register_catalogue.hpp>

namespace tornelctl {

using Kind = qorvex::RegisterKind;
// A register of the library's catalogue: name, kind, size, unit, label, group.
using RegisterInfo = qorvex::RegisterInfo;

// Every register of the catalogue, in id order.
inline const auto& registerTable() { return qorvex::kRegisterCatalogue; }
// The register of that id; throws Failure (usage) naming it when it has no value type.
const RegisterInfo& registerById(qorvex::TornelReg_E id);
// A register by name ("temperature") or id ("0x807", decimal too). Throws Failure
// (usage) naming the text: unknown name, or an id with no value type.
const RegisterInfo& findRegister(const std::string& text);
// "u8", "u16", "u32", "float", "bytes[24]".
std::string kindText(const RegisterInfo& reg);
// "0x807".
std::string idText(qorvex::TornelReg_E id);

// A register with a value: the value's bytes as they travel (little-endian).
struct Value {
    const RegisterInfo* reg = nullptr;
    std::array<uint8_t, 24> bytes{};

    uint64_t asUnsigned() const;  // integer kinds
    float asFloat() const;        // Kind::Float
};

// The value of `text` for `reg`. Integers are decimal or 0x-hex, floats decimal
// (finite), byte fields hex digits (two per byte, blanks and ':' allowed between
// bytes), all bytes given. Throws Failure (usage) naming the register and the value:
// wrong kind, or out of the kind's range.
Value parseValue(const RegisterInfo& reg, const std::string& text);
// A float from its whole text: decimal, finite, within a float's range (subnormal
// values such as 1e-40 included). Nullopt, with the reason in `*why`, otherwise.
std::optional<float> parseFloat(const std::string& text, std::string* why);
// A value from a number's text as a backup holds it (`isInteger`: written without a
// fraction or exponent): the same checks as parseValue.
Value valueFromNumber(const RegisterInfo& reg, const std::string& number, bool isInteger);
Value valueOf(const RegisterInfo& reg, const void* bytes);
// Shown as people read it: integers in decimal (the status word in hex), floats in
// their shortest exact form, byte fields in hex.
std::string formatValue(const Value& value);
// "2.5 A", or the value alone when the register has no unit.
std::string formatWithUnit(const Value& value);

// Reads every register of `values` (their registers are set, bytes are filled in) from
// drive `canId`, in as few frames as they fit. False when the drive did not answer;
// values already read stay.
bool readRegisters(qorvex::Kestrix& kestrix, uint16_t canId, std::vector<Value>& values);
// Writes them, in frames in the given order. `framesDone` counts the frames answered.
bool writeRegisters(qorvex::Kestrix& kestrix, uint16_t canId, const std::vector<Value>& values,
                    int* framesDone = nullptr);

// A float as its shortest decimal text that reads back as the same float ("0.1").
std::string floatText(float value);

}  // namespace tornelctl
