// Registers by name: lookup by name or id, values parsed by the register's kind with
// every refusal naming the register and the value, values shown by kind, and the backup
// document's checks before anything would be written back.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ctl/backup.hpp"
#include "ctl/registers.hpp"
#include "ctl/status.hpp"

namespace {

using tornelctl::Failure;
using tornelctl::findRegister;
using tornelctl::parseValue;

// The message of the usage error `f` throws; fails the test when it throws none.
template <typename F>
std::string refusal(F&& f) {
    // f must throw a Failure carrying the usage status; its message is returned.
    try {
        f();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.status(), tornelctl::kUsage);
        return failure.what();
    }
    // Reached only when f returned normally. The empty result makes the caller's find check fail
    // as well.
    ADD_FAILURE() << "nothing refused";
    return "";
}

TEST(CtlRegisters, FoundByNameOrId) {
    struct Case {
        std::string text;
        uint16_t id;
    };
    // Names must match exactly. Ids may be hex with 0x or 0X, decimal (2053 is 0x805), or "reg"
    // followed by four hex digits.
    for (const Case& c : std::vector<Case>{{"temperature", 0x807},
                                           {"currentLimit", 0x016},
                                           {"canWatchdog", 0x003},
                                           {"0x805", 0x805},
                                           {"0X805", 0x805},
                                           {"2053", 0x805},
                                           {"reg0801", 0x801},
                                           {"regEF00", 0xEF00}}) {
        // raw() gives the register's numeric id.
        EXPECT_EQ(findRegister(c.text).raw(), c.id) << c.text;
    }
    // The table holds 99 registers.
    EXPECT_EQ(tornelctl::registerTable().size(), 99u);
}

TEST(CtlRegisters, UnknownOrUntypedRegistersAreRefusedByName) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Refusals cover a misspelt name, a wrong case with a suggestion, ids known but untyped (0x33
    // is shown padded as 0x033), an id past 16 bits, and text that is neither a name nor a number.
    for (const Case& c : std::vector<Case>{
             {"temprature", "unknown register 'temprature'"},
             {"Temperature", "(did you mean temperature?)"},
             {"0x086", "register 0x086 has no value type"},
             {"0x33", "register 0x033 has no value type"},
             {"0x10000", "not a register id"},
             {"12ab", "not a register id"},
         }) {
        EXPECT_NE(refusal([&] { findRegister(c.text); }).find(c.message), std::string::npos)
            << c.text;
    }
}

TEST(CtlRegisters, ValuesTakenByKind) {
    struct Case {
        std::string reg, text;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"canTermination", "1", {1}},
        {"canTermination", "255", {0xFF}},
        {"canWatchdog", "0x1234", {0x34, 0x12}},
        {"canWatchdog", "65535", {0xFF, 0xFF}},
        {"canId", "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"currentLimit", "2.5", {0x00, 0x00, 0x20, 0x40}},
        {"currentLimit", "-0.5", {0x00, 0x00, 0x00, 0xBF}},
        {"currentLimit", "1e3", {0x00, 0x00, 0x7A, 0x44}},
        // A denormal is a float the drive takes, and the largest float in its shortest text.
        {"currentLimit", "1e-40", {0xC2, 0x16, 0x01, 0x00}},
        {"currentLimit", "3.4028235e38", {0xFF, 0xFF, 0x7F, 0x7F}},
        {"reg0801", "0102030405060708", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"reg0801", "01:02:03:04 05:06:07:0a", {1, 2, 3, 4, 5, 6, 7, 10}},
    };
    for (const Case& c : cases) {
        const tornelctl::Value v = parseValue(findRegister(c.reg), c.text);
        // Only the register's own size is compared, from the start of bytes. Multi-byte integers
        // come low byte first: "0x1234" gives 0x34, 0x12.
        EXPECT_EQ(std::vector<uint8_t>(v.bytes.begin(), v.bytes.begin() + v.reg->size), c.bytes)
            << c.reg << "=" << c.text;
    }
}

TEST(CtlRegisters, WrongKindOrRangeIsRefusedNamingBoth) {
    struct Case {
        std::string reg, text, message;
    };
    // Integer text must be whole and within the kind's range, with unsigned kinds refusing -1.
    // Float text must be wholly numeric and finite, and not exceed 3.4028235e38 in either sign.
    // Byte registers take exactly their size in hex pairs.
    const std::vector<Case> cases = {
        {"canTermination", "256",
         "value '256' for canTermination: out of range, 0 to 255 (canTermination is u8)"},
        {"canWatchdog", "70000", "out of range, 0 to 65535"},
        {"canId", "4294967296", "out of range, 0 to 4294967295"},
        {"canWatchdog", "-1", "out of range"},
        {"statusWord", "1.5", "value '1.5' for statusWord: not a whole number (statusWord is u16)"},
        {"statusWord", "on", "not a whole number"},
        {"currentLimit", "abc",
         "value 'abc' for currentLimit: not a number (currentLimit is float)"},
        {"currentLimit", "2.5A", "not a number"},
        {"currentLimit", "inf", "not a finite number"},
        {"currentLimit", "nan", "not a finite number"},
        {"currentLimit", "1e39", "out of a float's range"},
        {"currentLimit", "3.5e38", "out of a float's range"},
        {"currentLimit", "-3.5e38", "out of a float's range"},
        {"currentLimit", "1e400", "out of a float's range"},
        {"currentLimit", "", "no value given"},
        {"reg0801", "01020304", "4 bytes given, 8 needed"},
        {"reg0801", "010203040506070809", "more than 8 bytes"},
        {"reg0801", "0g", "not hex bytes"},
        {"reg0801", "123", "two per byte"},
    };
    for (const Case& c : cases) {
        // The same message must name the register and the value.
        const std::string message = refusal([&] { parseValue(findRegister(c.reg), c.text); });
        EXPECT_NE(message.find(c.message), std::string::npos)
            << c.reg << "=" << c.text << ": " << message;
    }
}

TEST(CtlRegisters, ShownByKind) {
    struct Case {
        std::string reg, text, shown, withUnit;
    };
    // Status words are shown in hex, byte registers as hex text, and the unit is added only where
    // the register has one.
    const std::vector<Case> cases = {
        {"currentLimit", "0.1", "0.1", "0.1 A"},
        {"temperature", "31", "31", "31 °C"},
        {"statusWord", "32768", "0x8000", "0x8000"},
        {"canBaudrate", "1000000", "1000000", "1000000 bit/s"},
        {"reg0801", "0a0b0c0d0e0f1011", "0a0b0c0d0e0f1011", "0a0b0c0d0e0f1011"},
    };
    for (const Case& c : cases) {
        const tornelctl::Value v = parseValue(findRegister(c.reg), c.text);
        EXPECT_EQ(tornelctl::formatValue(v), c.shown) << c.reg;
        EXPECT_EQ(tornelctl::formatWithUnit(v), c.withUnit) << c.reg;
    }
}

// ---- backups ---------------------------------------------------------------------------

tornelctl::Json backup(const std::string& registers,
                       const std::string& head = R"("format": "tornelctl-backup", "version": 1)") {
    // head replaces the format and version part, so a case can vary those alone; the default head
    // is the one the reader accepts.
    return tornelctl::Json::parse("{" + head + R"(, "drive": 10, "registers": )" + registers + "}");
}

TEST(CtlBackup, DocumentRoundTrip) {
    std::vector<tornelctl::Value> values;
    for (const tornelctl::RegisterInfo* reg : tornelctl::configurationRegisters())
        values.push_back(parseValue(*reg, reg->kind == tornelctl::Kind::Float ? "0.1" : "7"));
    const tornelctl::Json doc = tornelctl::backupDocument(10, "2.4.0", 1000000, values);
    // Dumping and parsing again checks the document as text would carry it; values must come back
    // in order with the same bytes.
    const std::vector<tornelctl::Value> back =
        tornelctl::backupValues(tornelctl::Json::parse(doc.dump()));
    ASSERT_EQ(back.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(back[i].reg, values[i].reg);
        EXPECT_EQ(std::memcmp(back[i].bytes.data(), values[i].bytes.data(), values[i].reg->size), 0)
            << values[i].reg->name;
    }
    // A float register is written in its shortest text, "0.1", not the float's longer exact
    // decimal.
    EXPECT_EQ(doc["registers"]["currentLimit"].dump(), "0.1");
}

TEST(CtlBackup, EveryFaultFoundBeforeAnythingIsWritten) {
    struct Case {
        tornelctl::Json doc;
        std::string message;
    };
    // The cases follow the checks in order: document shape, format, version, registers object,
    // each name, configuration-only names, then each value's kind and range. A JSON string where a
    // number is needed is refused and quoted as JSON.
    const std::vector<Case> cases = {
        {tornelctl::Json::parse("[1, 2]"), "not a tornelctl backup"},
        {backup("{}", R"("format": "something-else", "version": 1)"), "not a tornelctl backup"},
        {backup("{}", R"("format": "tornelctl-backup")"), "has no format version"},
        {backup("{}", R"("format": "tornelctl-backup", "version": 2)"),
         "format version is 2; this tornelctl reads version 1"},
        {tornelctl::Json::parse(R"({"format": "tornelctl-backup", "version": 1})"),
         "no \"registers\" object"},
        {backup(R"({"currentLimit": 2, "temprature": 3})"), "unknown register 'temprature'"},
        {backup(R"({"position": 1.5})"), "position is not a configuration register"},
        {backup(R"({"saveToFlash": 1})"), "saveToFlash is not a configuration register"},
        {backup(R"({"canWatchdog": 1.5})"), "value '1.5' for canWatchdog: not a whole number"},
        {backup(R"({"canWatchdog": 70000})"), "out of range, 0 to 65535"},
        {backup(R"({"canTermination": -1})"), "out of range"},
        {backup(R"({"currentLimit": "2.5"})"), "value \"2.5\" for currentLimit: not a number"},
        {backup(R"({"currentLimit": 1e39})"), "out of a float's range"},
    };
    for (const Case& c : cases) {
        // backupValues must refuse the document with a usage error rather than return values.
        const std::string message = refusal([&] { tornelctl::backupValues(c.doc); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.doc.dump() << ": " << message;
    }
}

}  // namespace
