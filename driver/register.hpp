#pragma once
// Drive register frames: building a read or write frame field by field, sending it
// through the adapter's generic CAN-FD command and taking values out of the answer.
//
// Frame layout (one CAN-FD payload, at most 64 bytes):
//   byte 0  frame id (FRAME_WRITE_REGISTER or FRAME_READ_REGISTER)
//   byte 1  0
//   then fields back to back: register id (2 bytes, little-endian) + value
//   (the register's size; zero in a read request).

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <qorvex/driver/frame_ids.hpp>
#include <qorvex/driver/register_catalogue.hpp>

namespace qorvex {

class Kestrix;

class Register {
public:
    static constexpr std::size_t kFrameSize = 64;
    // Frame bytes before the first field.
    static constexpr std::size_t kHeaderSize = 2;
    // Time the adapter waits for a drive's answer to a register frame.
    static constexpr int kTimeoutMs = 10;

    // The register catalogue's answers (register_catalogue.hpp), 0 or null for an id
    // outside it. Type codes: 0 none, 1 u8, 2 unused 1-byte kind, 3 u16, 4 unused
    // 2-byte kind, 5 u32, 6 unused 4-byte kind, 7 float, 8 byte field (size per register).
    static uint8_t getType(TornelReg_E id);
    static uint16_t getSize(TornelReg_E id);
    // The register's name as its enumerator spells it ("temperature", "reg0803").
    static const char* getName(TornelReg_E id);

    explicit Register(Kestrix* kestrix);
    Register(const Register&) = delete;
    Register& operator=(const Register&) = delete;

    // Writes the field (id + value, or zeros when `value` is null) at `dest` inside
    // txBuffer; returns its length. Throws the packing text when it does not fit.
    uint32_t pack(TornelReg_E id, const void* value, uint8_t* dest);
    // Copies the value of the field at `pos` inside rxBuffer into `value`; returns the
    // field length, or 0 (storing nothing) when the value would run past rxBuffer.
    uint32_t unPack(TornelReg_E id, void* value, const uint8_t* pos);
    // Copies `size` bytes; returns size + 2, or 0 when `room` is smaller than `size`.
    static uint32_t copy(void* dest, const void* src, uint16_t size, std::ptrdiff_t room);

    // Appends one field to the frame under construction, starting a new frame first
    // when none is open. Reads pack zeros; writes pack `value`.
    bool prepareFrame(TornelFrameId_E frameId, TornelReg_E id, const void* value);
    // Sends the frame under construction to drive `canId`; true when it answered.
    // Both cursors are idle afterwards, whatever the outcome.
    bool prepare(uint16_t canId, TornelFrameId_E frameId);

    template <typename T, typename... Rest>
    bool prepare(uint16_t canId, TornelFrameId_E frameId, TornelReg_E id, T&& value,
                 Rest&&... rest) {
        const void* source = checkedPointer(id, value);
        if (!prepareFrame(frameId, id, source)) return false;
        return prepare(canId, frameId, std::forward<Rest>(rest)...);
    }

    bool interpret(uint16_t canId);

    template <typename T, typename... Rest>
    bool interpret(uint16_t canId, TornelReg_E id, T&& value, Rest&&... rest) {
        if (rxCursor == nullptr) rxCursor = rxBuffer + kHeaderSize;
        void* target = checkedPointer(id, value);
        uint32_t consumed = unPack(id, target, rxCursor);
        if (consumed == 0) return false;
        rxCursor += consumed;
        return interpret(canId, std::forward<Rest>(rest)...);
    }

    // One frame that reads every named register into the objects given.
    template <typename... Pairs>
    bool read(uint16_t canId, Pairs&&... pairs) {
        static_assert(sizeof...(Pairs) >= 2 && sizeof...(Pairs) % 2 == 0,
                      "read takes pairs of register id and value");
        if (!prepare(canId, FRAME_READ_REGISTER, pairs...)) return false;
        return interpret(canId, pairs...);
    }

    // Read-only views for tests and diagnostics.
    const uint8_t* getTxBuffer() const { return txBuffer; }
    const uint8_t* getRxBuffer() const { return rxBuffer; }
    // Bytes of the frame under construction, 0 when idle.
    std::size_t pendingLength() const {
        return txCursor == nullptr ? 0 : static_cast<std::size_t>(txCursor - txBuffer);
    }
    bool isIdle() const { return txCursor == nullptr; }

private:
    // A value object smaller than its register would be overrun by the copy; that
    // is refused before any byte moves.
    template <typename T>
    auto checkedPointer(TornelReg_E id, T& value) {
        using Object = std::remove_reference_t<T>;
        static_assert(!std::is_pointer_v<Object>,
                      "pass the value object itself, not a pointer to it");
        if (sizeof(Object) < getSize(id)) {
            resetCursors();
            throw kValueTooSmall;
        }
        return &value;
    }
    // Drops a half-built frame so that the next field starts a new one.
    void resetCursors();

    static constexpr const char* kValueTooSmall =
        "Register value object is smaller than the register it names.";

    Kestrix* kestrix;
    uint8_t txBuffer[kFrameSize];
    uint8_t rxBuffer[kFrameSize];
    uint8_t* txCursor = nullptr;
    uint8_t* rxCursor = nullptr;
};

}  // namespace qorvex
