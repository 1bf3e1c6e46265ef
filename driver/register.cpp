#include <qorvex/driver/register.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

#include <qorvex/driver/kestrix.hpp>

#include "driver/bytes.hpp"

namespace qorvex {

namespace {

struct RegisterType {
    uint16_t id;
    uint8_t type;
};

constexpr uint8_t kNone = 0;
constexpr uint8_t kU8 = 1;
constexpr uint8_t kU16 = 3;
constexpr uint8_t kU32 = 5;
constexpr uint8_t kFloat = 7;
constexpr uint8_t kBytes = 8;

// Value size per type code; byte fields carry their size per register instead.
constexpr uint16_t kTypeSize[] = {0, 1, 1, 2, 2, 4, 4, 4, 0};

// Sorted by id for the binary search in getType.
constexpr RegisterType kRegisterTable[] = {
    {0x001, kU32},   {0x002, kU32},   {0x003, kU16},   {0x004, kU8},     {0x010, kBytes},
    {0x011, kU32},   {0x012, kFloat}, {0x013, kFloat}, {0x014, kFloat},  {0x015, kFloat},
    {0x016, kFloat}, {0x017, kFloat}, {0x018, kU16},   {0x019, kFloat},  {0x01A, kFloat},
    {0x01B, kFloat}, {0x01C, kFloat}, {0x01D, kU16},   {0x01E, kU8},     {0x01F, kU8},
    {0x020, kU8},    {0x021, kFloat}, {0x022, kU32},   {0x023, kFloat},  {0x024, kFloat},
    {0x025, kU8},    {0x026, kU8},    {0x030, kFloat}, {0x031, kFloat},  {0x032, kFloat},
    {0x034, kFloat}, {0x040, kFloat}, {0x041, kFloat}, {0x042, kFloat},  {0x044, kFloat},
    {0x050, kFloat}, {0x051, kFloat}, {0x062, kFloat}, {0x063, kFloat},  {0x064, kFloat},
    {0x080, kU8},    {0x081, kU8},    {0x082, kU8},    {0x083, kU8},     {0x084, kU8},
    {0x085, kU8},    {0x087, kU8},    {0x088, kU8},    {0x089, kU8},     {0x08A, kU8},
    {0x08B, kU8},    {0x08C, kU8},    {0x08D, kU8},    {0x100, kFloat},  {0x101, kFloat},
    {0x102, kFloat}, {0x103, kFloat}, {0x104, kFloat}, {0x105, kFloat},  {0x110, kFloat},
    {0x111, kFloat}, {0x112, kFloat}, {0x113, kFloat}, {0x114, kFloat},  {0x115, kFloat},
    {0x120, kFloat}, {0x121, kFloat}, {0x122, kFloat}, {0x123, kFloat},  {0x124, kFloat},
    {0x125, kFloat}, {0x140, kU8},    {0x141, kU8},    {0x142, kU16},    {0x150, kFloat},
    {0x151, kFloat}, {0x152, kFloat}, {0x160, kU8},    {0x161, kU16},    {0x600, kU8},
    {0x700, kFloat}, {0x800, kU32},   {0x801, kBytes}, {0x802, kU32},    {0x803, kU8},
    {0x804, kU8},    {0x805, kU16},   {0x806, kFloat}, {0x807, kFloat},  {0x808, kU8},
    {0x809, kU32},   {0x80A, kU32},   {0x80B, kU32},   {0x80C, kU32},    {0x80D, kU32},
    {0x80E, kU32},   {0x810, kU32},   {0xEF00, kU32},  {0xEF01, kFloat},
};
static_assert(std::size(kRegisterTable) == 99, "the register table has 99 ids");

constexpr bool tableIsSorted() {
    for (std::size_t i = 1; i < std::size(kRegisterTable); ++i) {
        if (kRegisterTable[i - 1].id >= kRegisterTable[i].id) return false;
    }
    return true;
}
static_assert(tableIsSorted(), "getType searches the table by id");

constexpr const char* kPackingError =
    "Error while packaging data. Make sure its size is not above 62 bytes. Remember to add 2 "
    "bytes per field (field ID).";

}  // namespace

uint8_t Register::getType(TornelReg_E id) {
    const auto raw = static_cast<uint16_t>(id);
    const auto* end = std::end(kRegisterTable);
    const auto* found =
        std::lower_bound(std::begin(kRegisterTable), end, raw,
                         [](const RegisterType& entry, uint16_t key) { return entry.id < key; });
    if (found == end || found->id != raw) return kNone;
    return found->type;
}

uint16_t Register::getSize(TornelReg_E id) {
    if (id == TornelReg_E::reg0801) return 8;
    if (id == TornelReg_E::reg0010) return 24;
    return kTypeSize[getType(id)];
}

const char* Register::getName(TornelReg_E id) {
    using R = TornelReg_E;
    // A switch over the enumeration, so that a register added to it without a name
    // here is a compiler warning.
    switch (id) {
        case R::canId: return "canId";
        case R::canBaudrate: return "canBaudrate";
        case R::canWatchdog: return "canWatchdog";
        case R::canTermination: return "canTermination";
        case R::reg0010: return "reg0010";
        case R::reg0011: return "reg0011";
        case R::reg0012: return "reg0012";
        case R::reg0013: return "reg0013";
        case R::reg0014: return "reg0014";
        case R::reg0015: return "reg0015";
        case R::currentLimit: return "currentLimit";
        case R::reg0017: return "reg0017";
        case R::torqueBandwidth: return "torqueBandwidth";
        case R::reg0019: return "reg0019";
        case R::reg001A: return "reg001A";
        case R::reg001B: return "reg001B";
        case R::reg001C: return "reg001C";
        case R::reg001D: return "reg001D";
        case R::motorCalibrationMode: return "motorCalibrationMode";
        case R::reg001F: return "reg001F";
        case R::reg0020: return "reg0020";
        case R::reg0021: return "reg0021";
        case R::reg0022: return "reg0022";
        case R::reg0023: return "reg0023";
        case R::reg0024: return "reg0024";
        case R::reg0025: return "reg0025";
        case R::outputEncoderCalibrationMode: return "outputEncoderCalibrationMode";
        case R::reg0030: return "reg0030";
        case R::reg0031: return "reg0031";
        case R::reg0032: return "reg0032";
        case R::reg0034: return "reg0034";
        case R::reg0040: return "reg0040";
        case R::reg0041: return "reg0041";
        case R::reg0042: return "reg0042";
        case R::reg0044: return "reg0044";
        case R::reg0050: return "reg0050";
        case R::reg0051: return "reg0051";
        case R::velocity: return "velocity";
        case R::position: return "position";
        case R::torque: return "torque";
        case R::saveToFlash: return "saveToFlash";
        case R::testMainEncoder: return "testMainEncoder";
        case R::testOutputEncoder: return "testOutputEncoder";
        case R::runCalibration: return "runCalibration";
        case R::runOutputEncoderCalibration: return "runOutputEncoderCalibration";
        case R::applyTorqueBandwidth: return "applyTorqueBandwidth";
        case R::reg0087: return "reg0087";
        case R::performReset: return "performReset";
        case R::clearWarnings: return "clearWarnings";
        case R::clearErrors: return "clearErrors";
        case R::blinkLeds: return "blinkLeds";
        case R::setZeroPosition: return "setZeroPosition";
        case R::applyCanConfig: return "applyCanConfig";
        case R::reg0100: return "reg0100";
        case R::reg0101: return "reg0101";
        case R::reg0102: return "reg0102";
        case R::reg0103: return "reg0103";
        case R::reg0104: return "reg0104";
        case R::reg0105: return "reg0105";
        case R::positionLimit0: return "positionLimit0";
        case R::positionLimit1: return "positionLimit1";
        case R::motionLimit0: return "motionLimit0";
        case R::motionLimit1: return "motionLimit1";
        case R::motionLimit2: return "motionLimit2";
        case R::motionLimit3: return "motionLimit3";
        case R::accelerationControl0: return "accelerationControl0";
        case R::accelerationControl1: return "accelerationControl1";
        case R::accelerationControl2: return "accelerationControl2";
        case R::accelerationControl3: return "accelerationControl3";
        case R::reg0124: return "reg0124";
        case R::reg0125: return "reg0125";
        case R::controlMode: return "controlMode";
        case R::reg0141: return "reg0141";
        case R::controlWord: return "controlWord";
        case R::reg0150: return "reg0150";
        case R::reg0151: return "reg0151";
        case R::reg0152: return "reg0152";
        case R::reg0160: return "reg0160";
        case R::reg0161: return "reg0161";
        case R::reg0600: return "reg0600";
        case R::shuntResistance: return "shuntResistance";
        case R::reg0800: return "reg0800";
        case R::reg0801: return "reg0801";
        case R::firmwareVersion: return "firmwareVersion";
        case R::reg0803: return "reg0803";
        case R::reg0804: return "reg0804";
        case R::statusWord: return "statusWord";
        case R::reg0806: return "reg0806";
        case R::temperature: return "temperature";
        case R::reg0808: return "reg0808";
        case R::reg0809: return "reg0809";
        case R::reg080A: return "reg080A";
        case R::reg080B: return "reg080B";
        case R::reg080C: return "reg080C";
        case R::reg080D: return "reg080D";
        case R::reg080E: return "reg080E";
        case R::reg0810: return "reg0810";
        case R::regEF00: return "regEF00";
        case R::regEF01: return "regEF01";
    }
    return nullptr;
}

Register::Register(Kestrix* owner) : kestrix(owner) {
    std::memset(txBuffer, 0, sizeof txBuffer);
    std::memset(rxBuffer, 0, sizeof rxBuffer);
}

uint32_t Register::pack(TornelReg_E id, const void* value, uint8_t* dest) {
    const uint16_t size = getSize(id);
    const std::ptrdiff_t room = (txBuffer + kFrameSize) - dest;
    if (dest < txBuffer || static_cast<std::ptrdiff_t>(size) + 2 > room) throw kPackingError;
    putLe16(dest, static_cast<uint16_t>(id));
    if (value == nullptr) {
        std::memset(dest + 2, 0, size);
    } else {
        std::memcpy(dest + 2, value, size);
    }
    return static_cast<uint32_t>(size) + 2;
}

uint32_t Register::copy(void* dest, const void* src, uint16_t size, std::ptrdiff_t room) {
    if (room < static_cast<std::ptrdiff_t>(size)) return 0;
    std::memcpy(dest, src, size);
    return static_cast<uint32_t>(size) + 2;
}

uint32_t Register::unPack(TornelReg_E id, void* value, const uint8_t* pos) {
    const uint16_t size = getSize(id);
    const std::ptrdiff_t offset = pos - rxBuffer;
    if (offset < 0) return 0;
    const std::ptrdiff_t room = static_cast<std::ptrdiff_t>(kFrameSize) - (offset + 2);
    if (room < 0) return 0;
    return copy(value, rxBuffer + offset + 2, size, room);
}

bool Register::prepareFrame(TornelFrameId_E frameId, TornelReg_E id, const void* value) {
    if (txCursor == nullptr) {
        std::memset(txBuffer, 0, sizeof txBuffer);
        txBuffer[0] = frameId;
        txCursor = txBuffer + kHeaderSize;
    }
    const void* source = frameId == FRAME_READ_REGISTER ? nullptr : value;
    try {
        txCursor += pack(id, source, txCursor);
    } catch (...) {
        resetCursors();
        throw;
    }
    return true;
}

bool Register::prepare(uint16_t canId, TornelFrameId_E /*frameId: already byte 0*/) {
    if (txCursor == nullptr) {
        // Nothing was packed: there is no frame to send.
        rxCursor = nullptr;
        return false;
    }
    std::memset(rxBuffer, 0, sizeof rxBuffer);
    const auto length = static_cast<int32_t>(txCursor - txBuffer);
    bool answered = false;
    try {
        answered = kestrix->sendGenericFDCanFrame(canId, length, txBuffer, rxBuffer, kTimeoutMs);
    } catch (...) {
        resetCursors();
        throw;
    }
    resetCursors();
    return answered;
}

bool Register::interpret(uint16_t /*canId*/) { return true; }

void Register::resetCursors() {
    txCursor = nullptr;
    rxCursor = nullptr;
}

}  // namespace qorvex
