// The register catalogue: every register's id, name, type and size as the drive
// defines them, the mirror fields the diagnostics fill, the backup set, and the
// lookups by id and by name that Register, tornelctl and the Python module share.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <qorvex/driver/register.hpp>
#include <qorvex/driver/register_catalogue.hpp>

namespace {

using qorvex::findRegisterInfo;
using qorvex::kRegisterCatalogue;
using qorvex::Register;
using qorvex::RegisterInfo;
using qorvex::TornelReg_E;

// The drive's register table: "name id type-code size", in id order.
constexpr const char* kDriveTable = R"(
canId 001 5 4  canBaudrate 002 5 4  canWatchdog 003 3 2  canTermination 004 1 1
reg0010 010 8 24  reg0011 011 5 4  reg0012 012 7 4  reg0013 013 7 4  reg0014 014 7 4
reg0015 015 7 4  currentLimit 016 7 4  reg0017 017 7 4  torqueBandwidth 018 3 2
reg0019 019 7 4  reg001A 01A 7 4  reg001B 01B 7 4  reg001C 01C 7 4  reg001D 01D 3 2
motorCalibrationMode 01E 1 1  reg001F 01F 1 1  reg0020 020 1 1  reg0021 021 7 4
reg0022 022 5 4  reg0023 023 7 4  reg0024 024 7 4  reg0025 025 1 1
outputEncoderCalibrationMode 026 1 1  reg0030 030 7 4  reg0031 031 7 4  reg0032 032 7 4
reg0034 034 7 4  reg0040 040 7 4  reg0041 041 7 4  reg0042 042 7 4  reg0044 044 7 4
reg0050 050 7 4  reg0051 051 7 4  velocity 062 7 4  position 063 7 4  torque 064 7 4
saveToFlash 080 1 1  testMainEncoder 081 1 1  testOutputEncoder 082 1 1
runCalibration 083 1 1  runOutputEncoderCalibration 084 1 1  applyTorqueBandwidth 085 1 1
reg0087 087 1 1  performReset 088 1 1  clearWarnings 089 1 1  clearErrors 08A 1 1
blinkLeds 08B 1 1  setZeroPosition 08C 1 1  applyCanConfig 08D 1 1  reg0100 100 7 4
reg0101 101 7 4  reg0102 102 7 4  reg0103 103 7 4  reg0104 104 7 4  reg0105 105 7 4
positionLimit0 110 7 4  positionLimit1 111 7 4  motionLimit0 112 7 4  motionLimit1 113 7 4
motionLimit2 114 7 4  motionLimit3 115 7 4  accelerationControl0 120 7 4
accelerationControl1 121 7 4  accelerationControl2 122 7 4  accelerationControl3 123 7 4
reg0124 124 7 4  reg0125 125 7 4  controlMode 140 1 1  reg0141 141 1 1  controlWord 142 3 2
reg0150 150 7 4  reg0151 151 7 4  reg0152 152 7 4  reg0160 160 1 1  reg0161 161 3 2
reg0600 600 1 1  shuntResistance 700 7 4  reg0800 800 5 4  reg0801 801 8 8
firmwareVersion 802 5 4  reg0803 803 1 1  reg0804 804 1 1  statusWord 805 3 2
reg0806 806 7 4  temperature 807 7 4  reg0808 808 1 1  reg0809 809 5 4  reg080A 80A 5 4
reg080B 80B 5 4  reg080C 80C 5 4  reg080D 80D 5 4  reg080E 80E 5 4  reg0810 810 5 4
regEF00 EF00 5 4  regEF01 EF01 7 4
)";

// One register as the drive's table lists it. type is the drive's numeric type code, compared
// directly with Register::getType.
struct Row {
    std::string name;
    uint16_t id;
    int type;
    uint16_t size;
};

// Reads the table four tokens at a time. The id is read as a string and parsed as hex, so "01A"
// and "EF00" work. For example, "canWatchdog 003 3 2" becomes id 3, type 3, size 2. The one Row is
// reused, because each pass overwrites all four fields before it is copied in.
std::vector<Row> driveTable() {
    std::vector<Row> rows;
    std::istringstream in(kDriveTable);
    Row row;
    std::string id;
    // Extraction fails at the end of the text and ends the loop. A malformed entry would end it
    // early too, and the size assertion in the test would then catch the short table.
    while (in >> row.name >> id >> row.type >> row.size) {
        // The size is returned by std::stoul, which throws if the text holds no hex digits.
        row.id = static_cast<uint16_t>(std::stoul(id, nullptr, 16));
        rows.push_back(row);
    }
    return rows;
}

// The catalogue must equal the table row for row, so it is kept in id order. Both lookups must
// return the address of that very catalogue entry, not an equal copy.
TEST(RegisterCatalogue, IsTheDrivesRegisterTable) {
    const std::vector<Row> rows = driveTable();
    ASSERT_EQ(rows.size(), kRegisterCatalogue.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const RegisterInfo& info = kRegisterCatalogue[i];
        const auto id = static_cast<TornelReg_E>(row.id);
        EXPECT_EQ(info.raw(), row.id) << row.name;
        EXPECT_STREQ(info.name, row.name.c_str());
        EXPECT_EQ(info.size, row.size) << row.name;
        // What Register answers is what the catalogue holds.
        EXPECT_EQ(Register::getType(id), row.type) << row.name;
        EXPECT_EQ(Register::getSize(id), row.size) << row.name;
        EXPECT_STREQ(Register::getName(id), row.name.c_str());
        EXPECT_EQ(findRegisterInfo(id), &info) << row.name;
        EXPECT_EQ(findRegisterInfo(row.name.c_str()), &info) << row.name;
    }
    // Every other id has no row, no type and no name.
    std::size_t found = 0;
    // The counter is uint32_t so that the loop can pass 0xFFFF and stop. A uint16_t counter would
    // wrap to 0 and loop forever.
    for (uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        const auto id = static_cast<TornelReg_E>(raw);
        if (findRegisterInfo(id) != nullptr) {
            ++found;
        } else {
            EXPECT_EQ(Register::getType(id), 0) << std::hex << raw;
            EXPECT_EQ(Register::getName(id), nullptr) << std::hex << raw;
        }
    }
    // Together with the per-row lookups above, this proves that no id outside the table has a
    // catalogue entry.
    EXPECT_EQ(found, rows.size());
}

// Spot-checks that these enumerators carry the ids of their own rows.
TEST(RegisterCatalogue, EnumeratorsAreTheirRows) {
    // The enumeration is made from the catalogue: a few enumerators by hand.
    const std::vector<std::pair<TornelReg_E, const char*>> cases = {
        {TornelReg_E::canId, "canId"},           {TornelReg_E::reg0010, "reg0010"},
        {TornelReg_E::statusWord, "statusWord"}, {TornelReg_E::applyCanConfig, "applyCanConfig"},
        {TornelReg_E::regEF01, "regEF01"},
    };
    // Asserting non-null first keeps the next line from dereferencing a null pointer.
    for (const auto& [id, name] : cases) {
        ASSERT_NE(findRegisterInfo(id), nullptr) << name;
        EXPECT_STREQ(findRegisterInfo(id)->name, name);
    }
}

// Name lookup is case-sensitive and does no trimming. It accepts neither a hex id nor a shortened
// register name. "reg0086" is refused because 0x086 has no register.
TEST(RegisterCatalogue, NamesAreExact) {
    for (const char* name : {"Temperature", "temperature ", "", "reg0086", "reg801", "0x807"})
        EXPECT_EQ(findRegisterInfo(name), nullptr) << "'" << name << "'";
}

// kMirroredRegisters must follow the field order of the record, which is not id order:
// firmwareVersion comes first and reg0160 comes last.
TEST(RegisterCatalogue, MirroredRegistersInTheRecordsFieldOrder) {
    // The fields of Tornel::RegisterMirror, in declaration order.
    std::istringstream recordOrder(R"(
        firmwareVersion reg0803 reg0800 reg0801 reg0804 reg001B reg001C statusWord reg0806
        temperature reg0023 reg0024 reg0100 reg0101 reg0102 reg0103 reg0104 reg0105 reg0809
        reg080A reg080B reg080C reg080D reg080E reg0810 shuntResistance reg0010 canBaudrate
        canWatchdog canTermination reg0011 reg001D motorCalibrationMode reg0012 currentLimit
        reg0017 reg0020 reg0025 outputEncoderCalibrationMode reg0021 torqueBandwidth reg0022
        reg0019 reg001A reg0808 positionLimit0 positionLimit1 motionLimit2 motionLimit3
        motionLimit0 motionLimit1 accelerationControl1 accelerationControl2
        accelerationControl0 accelerationControl3 reg0160)");
    std::vector<std::string> fields;
    // Reads names until the string stream runs out.
    for (std::string name; recordOrder >> name;) fields.push_back(name);
    std::vector<std::string> mirrored;
    for (const RegisterInfo* info : qorvex::kMirroredRegisters) mirrored.push_back(info->name);
    EXPECT_EQ(mirrored, fields);
}

// The counter runs across all registers, so every mirrored byte gets a distinct value. A field
// that mirrorBytes places wrongly then shows someone else's numbers.
TEST(RegisterCatalogue, MirrorBytesAreTheFieldOfTheSameName) {
    // Each mirrored register's bytes filled with its own pattern through the catalogue,
    // then read back through the record's named fields.
    qorvex::Tornel::RegisterMirror m;
    // The mirrored sizes total 213 bytes, so the uint8_t counter stays below 256 and never wraps.
    uint8_t pattern = 1;
    for (const RegisterInfo* info : qorvex::kMirroredRegisters) {
        uint8_t* bytes = qorvex::mirrorBytes(m, *info);
        ASSERT_NE(bytes, nullptr) << info->name;
        for (uint16_t i = 0; i < info->size; ++i) bytes[i] = pattern++;
    }
    // Copies the field's whole object representation. A field larger than its register's catalogue
    // size would show extra bytes and fail the comparison.
    auto bytesOf = [](const auto& field) {
        return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&field),
                                    reinterpret_cast<const uint8_t*>(&field) + sizeof field);
    };
    auto run = [](uint8_t first, std::size_t n) {
        std::vector<uint8_t> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(first + i));
        return v;
    };
    // Patterns run in record order: firmwareVersion 1-4, reg0803 5, reg0800 6-9,
    // reg0801 10-17, reg0804 18, ...
    EXPECT_EQ(bytesOf(m.firmwareVersion), run(1, 4));
    EXPECT_EQ(bytesOf(m.reg0803), run(5, 1));
    EXPECT_EQ(bytesOf(m.reg0801), run(10, 8));
    EXPECT_EQ(bytesOf(m.statusWord), run(27, 2));
    EXPECT_EQ(bytesOf(m.temperature), run(33, 4));
    EXPECT_EQ(bytesOf(m.reg0010), run(101, 24));
    // Counted through: temperature ends at byte 36, the six reg0100-reg0105 registers take 45-68,
    // and reg0010 takes 101-124. The last mirrored register, reg0160, ends at 213, which is
    // pattern minus one.
    EXPECT_EQ(bytesOf(m.reg0160), run(static_cast<uint8_t>(pattern - 1), 1));

    // Registers that are not mirrored have no place in the record, so their pointer is null.
    EXPECT_EQ(qorvex::mirrorBytes(m, *findRegisterInfo(TornelReg_E::canId)), nullptr);
    EXPECT_EQ(qorvex::mirrorBytes(m, *findRegisterInfo(TornelReg_E::position)), nullptr);
}

// These are the catalogue's backedUp flags, in catalogue order. canId and canBaudrate, for
// example, are not backed up.
TEST(RegisterCatalogue, BackupHoldsTheSettingsAUserMakes) {
    std::vector<std::string> backedUp;
    for (const RegisterInfo& info : kRegisterCatalogue)
        if (info.backedUp) backedUp.push_back(info.name);
    EXPECT_EQ(backedUp, (std::vector<std::string>{"canWatchdog", "canTermination", "currentLimit",
                                                  "torqueBandwidth", "positionLimit0",
                                                  "positionLimit1", "motionLimit0", "motionLimit1",
                                                  "motionLimit2", "motionLimit3",
                                                  "accelerationControl0", "accelerationControl1",
                                                  "accelerationControl2", "accelerationControl3"}));
}

}  // namespace
