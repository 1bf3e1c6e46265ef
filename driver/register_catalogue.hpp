#pragma once
// The register catalogue: every drive register the library knows, once. The id
// enumeration, the names, the value types and sizes of qorvex::Register, the
// diagnostics' register mirror, and what tornelctl and the Python module show (units,
// labels, groups, the backup set) are all read from the one list below.
//
// One line per register, in id order:
//   X(name, id, kind, size, unit, group, backup, mirror, label)
//   name    the enumerator of TornelReg_E and the register's name everywhere
//   kind    U8, U16, U32 (unsigned, little-endian), Float (IEEE-754 single), Bytes
//   size    bytes of the value
//   unit    "A", "ms", ...; "" when it has none or it is not known
//   group   where people look for it (RegisterGroup)
//   backup  yes: configuration a user sets and the drive keeps, which a backup holds
//   mirror  yes: the extended diagnostics read it into the field of
//           Tornel::RegisterMirror of the same name
//   label   what it is, for people; "" when not known

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <qorvex/driver/tornel.hpp>

// clang-format off
#define QORVEX_TORNEL_REGISTERS(X) \
    X(canId,                        0x001,  U32,    4, "",      Can,           no,  no,  "CAN id") \
    X(canBaudrate,                  0x002,  U32,    4, "bit/s", Can,           no,  yes, "CAN data rate") \
    X(canWatchdog,                  0x003,  U16,    2, "ms",    Can,           yes, yes, "CAN time-out (watchdog), 0 = off") \
    X(canTermination,               0x004,  U8,     1, "",      Can,           yes, yes, "CAN termination resistor, 1 = on") \
    X(reg0010,                      0x010,  Bytes, 24, "",      Other,         no,  yes, "") \
    X(reg0011,                      0x011,  U32,    4, "",      Other,         no,  yes, "") \
    X(reg0012,                      0x012,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg0013,                      0x013,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0014,                      0x014,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0015,                      0x015,  Float,  4, "",      Other,         no,  no,  "") \
    X(currentLimit,                 0x016,  Float,  4, "A",     Motor,         yes, yes, "current limit") \
    X(reg0017,                      0x017,  Float,  4, "",      Other,         no,  yes, "") \
    X(torqueBandwidth,              0x018,  U16,    2, "Hz",    Motor,         yes, yes, "torque bandwidth") \
    X(reg0019,                      0x019,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg001A,                      0x01A,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg001B,                      0x01B,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg001C,                      0x01C,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg001D,                      0x01D,  U16,    2, "",      Other,         no,  yes, "") \
    X(motorCalibrationMode,         0x01E,  U8,     1, "",      Motor,         no,  yes, "motor calibration mode") \
    X(reg001F,                      0x01F,  U8,     1, "",      Other,         no,  no,  "") \
    X(reg0020,                      0x020,  U8,     1, "",      Other,         no,  yes, "") \
    X(reg0021,                      0x021,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg0022,                      0x022,  U32,    4, "",      Other,         no,  yes, "") \
    X(reg0023,                      0x023,  Float,  4, "",      OutputEncoder, no,  yes, "output encoder velocity") \
    X(reg0024,                      0x024,  Float,  4, "",      OutputEncoder, no,  yes, "output encoder position") \
    X(reg0025,                      0x025,  U8,     1, "",      Other,         no,  yes, "") \
    X(outputEncoderCalibrationMode, 0x026,  U8,     1, "",      OutputEncoder, no,  yes, "output encoder calibration mode") \
    X(reg0030,                      0x030,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0031,                      0x031,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0032,                      0x032,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0034,                      0x034,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0040,                      0x040,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0041,                      0x041,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0042,                      0x042,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0044,                      0x044,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0050,                      0x050,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0051,                      0x051,  Float,  4, "",      Other,         no,  no,  "") \
    X(velocity,                     0x062,  Float,  4, "",      Motion,        no,  no,  "velocity") \
    X(position,                     0x063,  Float,  4, "",      Motion,        no,  no,  "position") \
    X(torque,                       0x064,  Float,  4, "",      Motion,        no,  no,  "torque") \
    X(saveToFlash,                  0x080,  U8,     1, "",      Commands,      no,  no,  "command: store the settings in flash") \
    X(testMainEncoder,              0x081,  U8,     1, "",      Commands,      no,  no,  "command: test the main encoder") \
    X(testOutputEncoder,            0x082,  U8,     1, "",      Commands,      no,  no,  "command: test the output encoder") \
    X(runCalibration,               0x083,  U8,     1, "",      Commands,      no,  no,  "command: calibrate the motor") \
    X(runOutputEncoderCalibration,  0x084,  U8,     1, "",      Commands,      no,  no,  "command: calibrate the output encoder") \
    X(applyTorqueBandwidth,         0x085,  U8,     1, "",      Commands,      no,  no,  "command: apply the torque bandwidth") \
    X(reg0087,                      0x087,  U8,     1, "",      Other,         no,  no,  "") \
    X(performReset,                 0x088,  U8,     1, "",      Commands,      no,  no,  "command: restart the drive") \
    X(clearWarnings,                0x089,  U8,     1, "",      Commands,      no,  no,  "command: clear warnings") \
    X(clearErrors,                  0x08A,  U8,     1, "",      Commands,      no,  no,  "command: clear errors") \
    X(blinkLeds,                    0x08B,  U8,     1, "",      Commands,      no,  no,  "command: blink the LEDs") \
    X(setZeroPosition,              0x08C,  U8,     1, "",      Commands,      no,  no,  "command: make the position zero") \
    X(applyCanConfig,               0x08D,  U8,     1, "",      Commands,      no,  no,  "command: apply the CAN settings") \
    X(reg0100,                      0x100,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg0101,                      0x101,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg0102,                      0x102,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg0103,                      0x103,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg0104,                      0x104,  Float,  4, "",      Other,         no,  yes, "") \
    X(reg0105,                      0x105,  Float,  4, "",      Other,         no,  yes, "") \
    X(positionLimit0,               0x110,  Float,  4, "",      Limits,        yes, yes, "position limit 0") \
    X(positionLimit1,               0x111,  Float,  4, "",      Limits,        yes, yes, "position limit 1") \
    X(motionLimit0,                 0x112,  Float,  4, "",      Limits,        yes, yes, "motion limit 0") \
    X(motionLimit1,                 0x113,  Float,  4, "",      Limits,        yes, yes, "motion limit 1") \
    X(motionLimit2,                 0x114,  Float,  4, "",      Limits,        yes, yes, "motion limit 2") \
    X(motionLimit3,                 0x115,  Float,  4, "",      Limits,        yes, yes, "motion limit 3") \
    X(accelerationControl0,         0x120,  Float,  4, "",      Limits,        yes, yes, "acceleration control 0") \
    X(accelerationControl1,         0x121,  Float,  4, "",      Limits,        yes, yes, "acceleration control 1") \
    X(accelerationControl2,         0x122,  Float,  4, "",      Limits,        yes, yes, "acceleration control 2") \
    X(accelerationControl3,         0x123,  Float,  4, "",      Limits,        yes, yes, "acceleration control 3") \
    X(reg0124,                      0x124,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0125,                      0x125,  Float,  4, "",      Other,         no,  no,  "") \
    X(controlMode,                  0x140,  U8,     1, "",      Motion,        no,  no,  "control mode") \
    X(reg0141,                      0x141,  U8,     1, "",      Other,         no,  no,  "") \
    X(controlWord,                  0x142,  U16,    2, "",      Motion,        no,  no,  "control word: 39 enables, 64 disables") \
    X(reg0150,                      0x150,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0151,                      0x151,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0152,                      0x152,  Float,  4, "",      Other,         no,  no,  "") \
    X(reg0160,                      0x160,  U8,     1, "",      Other,         no,  yes, "") \
    X(reg0161,                      0x161,  U16,    2, "",      Other,         no,  no,  "") \
    X(reg0600,                      0x600,  U8,     1, "",      Other,         no,  no,  "") \
    X(shuntResistance,              0x700,  Float,  4, "",      Motor,         no,  yes, "shunt resistance") \
    X(reg0800,                      0x800,  U32,    4, "",      Other,         no,  yes, "") \
    X(reg0801,                      0x801,  Bytes,  8, "",      Other,         no,  yes, "") \
    X(firmwareVersion,              0x802,  U32,    4, "",      Status,        no,  yes, "firmware version") \
    X(reg0803,                      0x803,  U8,     1, "",      Other,         no,  yes, "") \
    X(reg0804,                      0x804,  U8,     1, "",      Other,         no,  yes, "") \
    X(statusWord,                   0x805,  U16,    2, "",      Status,        no,  yes, "status word") \
    X(reg0806,                      0x806,  Float,  4, "",      Other,         no,  yes, "") \
    X(temperature,                  0x807,  Float,  4, "°C",    Status,        no,  yes, "temperature") \
    X(reg0808,                      0x808,  U8,     1, "",      Other,         no,  yes, "") \
    X(reg0809,                      0x809,  U32,    4, "",      Other,         no,  yes, "") \
    X(reg080A,                      0x80A,  U32,    4, "",      Other,         no,  yes, "") \
    X(reg080B,                      0x80B,  U32,    4, "",      Other,         no,  yes, "") \
    X(reg080C,                      0x80C,  U32,    4, "",      Other,         no,  yes, "") \
    X(reg080D,                      0x80D,  U32,    4, "",      Other,         no,  yes, "") \
    X(reg080E,                      0x80E,  U32,    4, "",      Other,         no,  yes, "") \
    X(reg0810,                      0x810,  U32,    4, "",      Other,         no,  yes, "") \
    X(regEF00,                      0xEF00, U32,    4, "",      Other,         no,  no,  "") \
    X(regEF01,                      0xEF01, Float,  4, "",      Other,         no,  no,  "")
// clang-format on

namespace qorvex {

// Drive register ids. Scoped so that names such as `position` or `canId` do not
// collide with members of the drive record; any 16-bit value is a valid id, and
// ids outside the catalogue have no value (size 0).
#define QORVEX_REGISTER_ENUMERATOR(name, id, kind, size, unit, group, backup, mirror, label) \
    name = id,
enum class TornelReg_E : uint16_t { QORVEX_TORNEL_REGISTERS(QORVEX_REGISTER_ENUMERATOR) };
#undef QORVEX_REGISTER_ENUMERATOR

enum class RegisterKind : uint8_t { U8, U16, U32, Float, Bytes };

// In the order tornelctl shows them.
enum class RegisterGroup : uint8_t {
    Can,
    Motor,
    OutputEncoder,
    Limits,
    Status,
    Other,
    Motion,
    Commands,
};
inline constexpr const char* kRegisterGroupNames[] = {
    "CAN", "Motor", "Output encoder", "Limits", "Status", "Other registers", "Motion", "Commands",
};
inline constexpr RegisterGroup kRegisterGroups[] = {
    RegisterGroup::Can,    RegisterGroup::Motor,    RegisterGroup::OutputEncoder,
    RegisterGroup::Limits, RegisterGroup::Status,   RegisterGroup::Other,
    RegisterGroup::Motion, RegisterGroup::Commands,
};
static_assert(std::size(kRegisterGroupNames) == std::size(kRegisterGroups),
              "every group has its name");
constexpr const char* groupName(RegisterGroup group) {
    return kRegisterGroupNames[static_cast<std::size_t>(group)];
}

// Where Tornel::RegisterMirror keeps a register's value: `size` bytes at `offset`, in a
// field of `kind`; size 0 when the mirror does not keep it.
struct MirrorField {
    std::size_t offset = 0;
    std::size_t size = 0;
    RegisterKind kind = RegisterKind::Bytes;
};

namespace catalogue_detail {

// The kind a mirror field's C++ type holds, checked against its register's below.
template <class T>
constexpr RegisterKind kindOfField() {
    if constexpr (std::is_same_v<T, float>) return RegisterKind::Float;
    if constexpr (std::is_same_v<T, uint32_t>) return RegisterKind::U32;
    if constexpr (std::is_same_v<T, uint16_t>) return RegisterKind::U16;
    if constexpr (std::is_same_v<T, uint8_t>) return RegisterKind::U8;
    if constexpr (std::is_same_v<T, uint8_t[sizeof(T)]>) return RegisterKind::Bytes;
    // Any other type is no register's kind.
    return static_cast<RegisterKind>(0xFF);
}

}  // namespace catalogue_detail

struct RegisterInfo {
    TornelReg_E id;
    const char* name;
    RegisterKind kind;
    uint16_t size;
    const char* unit;   // "" when none or not known
    const char* label;  // "" when not known
    RegisterGroup group;
    bool backedUp;
    MirrorField mirror;

    constexpr uint16_t raw() const { return static_cast<uint16_t>(id); }
    constexpr bool mirrored() const { return mirror.size != 0; }
    constexpr bool hasUnit() const { return unit[0] != '\0'; }
    constexpr bool hasLabel() const { return label[0] != '\0'; }
    // The type code of Register::getType: 1 u8, 3 u16, 5 u32, 7 float, 8 byte field.
    constexpr uint8_t typeCode() const {
        switch (kind) {
            case RegisterKind::U8: return 1;
            case RegisterKind::U16: return 3;
            case RegisterKind::U32: return 5;
            case RegisterKind::Float: return 7;
            case RegisterKind::Bytes: return 8;
        }
        return 0;
    }
};

#define QORVEX_REGISTER_FLAG_yes true
#define QORVEX_REGISTER_FLAG_no false
#define QORVEX_REGISTER_MIRROR_yes(name)                                              \
    MirrorField {                                                                     \
        offsetof(Tornel::RegisterMirror, name), sizeof(Tornel::RegisterMirror::name), \
            catalogue_detail::kindOfField<decltype(Tornel::RegisterMirror::name)>()   \
    }
#define QORVEX_REGISTER_MIRROR_no(name) \
    MirrorField {}
#define QORVEX_REGISTER_ROW(name, id, kind, size, unit, group, backup, mirror, label) \
    RegisterInfo{TornelReg_E::name,                                                   \
                 #name,                                                               \
                 RegisterKind::kind,                                                  \
                 size,                                                                \
                 unit,                                                                \
                 label,                                                               \
                 RegisterGroup::group,                                                \
                 QORVEX_REGISTER_FLAG_##backup,                                       \
                 QORVEX_REGISTER_MIRROR_##mirror(name)},
#define QORVEX_REGISTER_ONE(name, id, kind, size, unit, group, backup, mirror, label) +1

constexpr std::size_t kRegisterCount = 0 QORVEX_TORNEL_REGISTERS(QORVEX_REGISTER_ONE);

// Every register, in id order.
inline constexpr std::array<RegisterInfo, kRegisterCount> kRegisterCatalogue = {
    {QORVEX_TORNEL_REGISTERS(QORVEX_REGISTER_ROW)}};

#undef QORVEX_REGISTER_ONE
#undef QORVEX_REGISTER_ROW
#undef QORVEX_REGISTER_MIRROR_no
#undef QORVEX_REGISTER_MIRROR_yes
#undef QORVEX_REGISTER_FLAG_no
#undef QORVEX_REGISTER_FLAG_yes

// The catalogue's row of `id`, or null for an id outside it.
constexpr const RegisterInfo* findRegisterInfo(TornelReg_E id) {
    std::size_t low = 0;
    std::size_t high = kRegisterCatalogue.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (kRegisterCatalogue[middle].id < id)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < kRegisterCatalogue.size() && kRegisterCatalogue[low].id == id)
        return &kRegisterCatalogue[low];
    return nullptr;
}

// The row named `name` exactly ("temperature"), or null.
inline const RegisterInfo* findRegisterInfo(const char* name) {
    for (const RegisterInfo& info : kRegisterCatalogue)
        if (std::strcmp(info.name, name) == 0) return &info;
    return nullptr;
}

namespace catalogue_detail {

constexpr std::size_t mirroredCount() {
    std::size_t count = 0;
    for (const RegisterInfo& info : kRegisterCatalogue) count += info.mirrored() ? 1 : 0;
    return count;
}

// The mirrored rows in the order of their fields in Tornel::RegisterMirror.
constexpr std::array<const RegisterInfo*, mirroredCount()> mirrorOrder() {
    std::array<const RegisterInfo*, mirroredCount()> rows{};
    std::size_t n = 0;
    for (const RegisterInfo& info : kRegisterCatalogue) {
        if (!info.mirrored()) continue;
        std::size_t at = n++;
        while (at > 0 && rows[at - 1]->mirror.offset > info.mirror.offset) {
            rows[at] = rows[at - 1];
            --at;
        }
        rows[at] = &info;
    }
    return rows;
}

constexpr bool sortedAndUnique() {
    for (std::size_t i = 1; i < kRegisterCatalogue.size(); ++i)
        if (!(kRegisterCatalogue[i - 1].id < kRegisterCatalogue[i].id)) return false;
    return true;
}

// A value's size follows from its kind, but for the byte fields.
constexpr bool sizesMatchKinds() {
    for (const RegisterInfo& info : kRegisterCatalogue) {
        const uint16_t expected = info.kind == RegisterKind::U8      ? 1
                                  : info.kind == RegisterKind::U16   ? 2
                                  : info.kind == RegisterKind::Bytes ? info.size
                                                                     : 4;
        if (info.size != expected || info.size == 0) return false;
        if (info.mirrored() && (info.mirror.size != info.size || info.mirror.kind != info.kind))
            return false;
    }
    return true;
}

constexpr std::size_t alignmentOf(RegisterKind kind) {
    return kind == RegisterKind::U8 || kind == RegisterKind::Bytes ? 1
           : kind == RegisterKind::U16                             ? 2
                                                                   : 4;
}

// Each mirrored row has a field of its own, and together with the alignment padding
// they fill the record: a field of the mirror that no row names leaves a gap (unless
// it hides in the record's tail padding).
template <std::size_t N>
constexpr bool mirrorFieldsFillTheRecord(const std::array<const RegisterInfo*, N>& rows) {
    std::size_t end = 0;
    for (const RegisterInfo* row : rows) {
        const std::size_t align = alignmentOf(row->kind);
        if (row->mirror.offset != (end + align - 1) / align * align) return false;
        end = row->mirror.offset + row->mirror.size;
    }
    return (end + 3) / 4 * 4 == sizeof(Tornel::RegisterMirror);
}

}  // namespace catalogue_detail

// The registers the extended diagnostics read, in the order of the mirror's fields.
inline constexpr auto kMirroredRegisters = catalogue_detail::mirrorOrder();

static_assert(kRegisterCount == 99, "the register catalogue has 99 ids");
static_assert(catalogue_detail::sortedAndUnique(), "the catalogue is in id order, each id once");
static_assert(catalogue_detail::sizesMatchKinds(),
              "each size fits its kind, and each mirror field is of its register's kind and size");
static_assert(kMirroredRegisters.size() == 56, "the diagnostics mirror 56 registers");
static_assert(catalogue_detail::mirrorFieldsFillTheRecord(kMirroredRegisters),
              "every field of Tornel::RegisterMirror is the mirror of one catalogue row");

// The bytes of `mirror` that keep the register of `info`; null when it keeps none.
inline uint8_t* mirrorBytes(Tornel::RegisterMirror& mirror, const RegisterInfo& info) {
    if (!info.mirrored()) return nullptr;
    return reinterpret_cast<uint8_t*>(&mirror) + info.mirror.offset;
}
inline const uint8_t* mirrorBytes(const Tornel::RegisterMirror& mirror, const RegisterInfo& info) {
    if (!info.mirrored()) return nullptr;
    return reinterpret_cast<const uint8_t*>(&mirror) + info.mirror.offset;
}

}  // namespace qorvex
