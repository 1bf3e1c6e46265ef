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
    {0x001, kU32},   {0x002, kU32},   {0x003, kU16},   {0x004, kU8},    {0x010, kBytes},
    {0x011, kU32},   {0x012, kFloat}, {0x013, kFloat}, {0x014, kFloat}, {0x015, kFloat},
    {0x016, kFloat}, {0x017, kFloat}, {0x018, kU16},   {0x019, kFloat}, {0x01A, kFloat},
    {0x01B, kFloat}, {0x01C, kFloat}, {0x01D, kU16},   {0x01E, kU8},    {0x01F, kU8},
    {0x020, kU8},    {0x021, kFloat}, {0x022, kU32},   {0x023, kFloat}, {0x024, kFloat},
    {0x025, kU8},    {0x026, kU8},    {0x030, kFloat}, {0x031, kFloat}, {0x032, kFloat},
    {0x034, kFloat}, {0x040, kFloat}, {0x041, kFloat}, {0x042, kFloat}, {0x044, kFloat},
    {0x050, kFloat}, {0x051, kFloat}, {0x062, kFloat}, {0x063, kFloat}, {0x064, kFloat},
    {0x080, kU8},    {0x081, kU8},    {0x082, kU8},    {0x083, kU8},    {0x084, kU8},
    {0x085, kU8},    {0x087, kU8},    {0x088, kU8},    {0x089, kU8},    {0x08A, kU8},
    {0x08B, kU8},    {0x08C, kU8},    {0x08D, kU8},    {0x100, kFloat}, {0x101, kFloat},
    {0x102, kFloat}, {0x103, kFloat}, {0x104, kFloat}, {0x105, kFloat}, {0x110, kFloat},
    {0x111, kFloat}, {0x112, kFloat}, {0x113, kFloat}, {0x114, kFloat}, {0x115, kFloat},
    {0x120, kFloat}, {0x121, kFloat}, {0x122, kFloat}, {0x123, kFloat}, {0x124, kFloat},
    {0x125, kFloat}, {0x140, kU8},    {0x141, kU8},    {0x142, kU16},   {0x150, kFloat},
    {0x151, kFloat}, {0x152, kFloat}, {0x160, kU8},    {0x161, kU16},   {0x600, kU8},
    {0x700, kFloat}, {0x800, kU32},   {0x801, kBytes}, {0x802, kU32},   {0x803, kU8},
    {0x804, kU8},    {0x805, kU16},   {0x806, kFloat}, {0x807, kFloat}, {0x808, kU8},
    {0x809, kU32},   {0x80A, kU32},   {0x80B, kU32},   {0x80C, kU32},   {0x80D, kU32},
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
    const auto* found = std::lower_bound(
        std::begin(kRegisterTable), end, raw,
        [](const RegisterType& entry, uint16_t key) { return entry.id < key; });
    if (found == end || found->id != raw) return kNone;
    return found->type;
}

uint16_t Register::getSize(TornelReg_E id) {
    if (id == TornelReg_E::reg0801) return 8;
    if (id == TornelReg_E::reg0010) return 24;
    return kTypeSize[getType(id)];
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
