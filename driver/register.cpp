/*
 * Builds a drive register frame in txBuffer, sends it through the adapter's generic CAN-FD command
 * and reads fields out of the answer in rxBuffer. Each prepareFrame call opens or extends the
 * frame through txCursor. prepare(canId, frameId) sends the frame and leaves both cursors idle.
 * interpret then reads the answer from rxCursor, starting at the first field after the header.
 * Failures are thrown as text pointers.
 */
#include <qorvex/driver/register.hpp>

#include <cstring>

#include <qorvex/driver/kestrix.hpp>

#include "driver/bytes.hpp"

namespace qorvex {

namespace {

// 62 is the 64-byte frame less its 2-byte header.
constexpr const char* kPackingError =
    "Error while packaging data. Make sure its size is not above 62 bytes. Remember to add 2 "
    "bytes per field (field ID).";

}  // namespace

uint8_t Register::getType(TornelReg_E id) {
    const RegisterInfo* info = findRegisterInfo(id);
    return info == nullptr ? 0 : info->typeCode();
}

uint16_t Register::getSize(TornelReg_E id) {
    const RegisterInfo* info = findRegisterInfo(id);
    return info == nullptr ? 0 : info->size;
}

const char* Register::getName(TornelReg_E id) {
    const RegisterInfo* info = findRegisterInfo(id);
    return info == nullptr ? nullptr : info->name;
}

Register::Register(Kestrix* owner) : kestrix(owner) {
    std::memset(txBuffer, 0, sizeof txBuffer);
    std::memset(rxBuffer, 0, sizeof rxBuffer);
}

uint32_t Register::pack(TornelReg_E id, const void* value, uint8_t* dest) {
    const uint16_t size = getSize(id);
    const std::ptrdiff_t room = (txBuffer + kFrameSize) - dest;
    // Nothing is written when the field does not fit: from txBuffer+2, a 4-byte value needs 6 of
    // the 62 bytes left.
    if (dest < txBuffer || static_cast<std::ptrdiff_t>(size) + 2 > room) throw kPackingError;
    putLe16(dest, static_cast<uint16_t>(id));
    if (value == nullptr) {
        std::memset(dest + 2, 0, size);
    } else {
        std::memcpy(dest + 2, value, size);
    }
    // The length includes the 2-byte id, so an id outside the catalogue yields 2.
    return static_cast<uint32_t>(size) + 2;
}

uint32_t Register::copy(void* dest, const void* src, uint16_t size, std::ptrdiff_t room) {
    if (room < static_cast<std::ptrdiff_t>(size)) return 0;
    std::memcpy(dest, src, size);
    // The +2 lets the caller step past the field's id as well as its value.
    return static_cast<uint32_t>(size) + 2;
}

uint32_t Register::unPack(TornelReg_E id, void* value, const uint8_t* pos) {
    const uint16_t size = getSize(id);
    const std::ptrdiff_t offset = pos - rxBuffer;
    if (offset < 0) return 0;
    // These are the bytes left after this field's id. A float at rxBuffer+58 has room 4 and is
    // read; at rxBuffer+60 the room is 2 and nothing is copied.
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
    // Cleared before each send so that no earlier answer remains in it.
    std::memset(rxBuffer, 0, sizeof rxBuffer);
    const auto length = static_cast<int32_t>(txCursor - txBuffer);
    bool answered = false;
    try {
        answered = kestrix->sendGenericFDCanFrame(canId, length, txBuffer, rxBuffer, kTimeoutMs);
    } catch (...) {
        resetCursors();
        throw;
    }
    // rxCursor becomes null as well, so the next interpret starts at the answer's first field.
    resetCursors();
    return answered;
}

// Ends the interpret recursion once every pair has been read.
bool Register::interpret(uint16_t /*canId*/) { return true; }

void Register::resetCursors() {
    txCursor = nullptr;
    rxCursor = nullptr;
}

}  // namespace qorvex
