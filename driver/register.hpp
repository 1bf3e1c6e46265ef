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

namespace qorvex {

class Kestrix;

// Drive register ids. Scoped so that names such as `position` or `canId` do not
// collide with members of the drive record; any 16-bit value is a valid id, and
// ids outside the table have no value (size 0).
enum class TornelReg_E : uint16_t {
    canId = 0x001,
    canBaudrate = 0x002,
    canWatchdog = 0x003,
    canTermination = 0x004,
    reg0010 = 0x010,
    reg0011 = 0x011,
    reg0012 = 0x012,
    reg0013 = 0x013,
    reg0014 = 0x014,
    reg0015 = 0x015,
    currentLimit = 0x016,
    reg0017 = 0x017,
    torqueBandwidth = 0x018,
    reg0019 = 0x019,
    reg001A = 0x01A,
    reg001B = 0x01B,
    reg001C = 0x01C,
    reg001D = 0x01D,
    motorCalibrationMode = 0x01E,
    reg001F = 0x01F,
    reg0020 = 0x020,
    reg0021 = 0x021,
    reg0022 = 0x022,
    reg0023 = 0x023,
    reg0024 = 0x024,
    reg0025 = 0x025,
    outputEncoderCalibrationMode = 0x026,
    reg0030 = 0x030,
    reg0031 = 0x031,
    reg0032 = 0x032,
    reg0034 = 0x034,
    reg0040 = 0x040,
    reg0041 = 0x041,
    reg0042 = 0x042,
    reg0044 = 0x044,
    reg0050 = 0x050,
    reg0051 = 0x051,
    velocity = 0x062,
    position = 0x063,
    torque = 0x064,
    saveToFlash = 0x080,
    testMainEncoder = 0x081,
    testOutputEncoder = 0x082,
    runCalibration = 0x083,
    runOutputEncoderCalibration = 0x084,
    applyTorqueBandwidth = 0x085,
    reg0087 = 0x087,
    performReset = 0x088,
    clearWarnings = 0x089,
    clearErrors = 0x08A,
    blinkLeds = 0x08B,
    setZeroPosition = 0x08C,
    applyCanConfig = 0x08D,
    reg0100 = 0x100,
    reg0101 = 0x101,
    reg0102 = 0x102,
    reg0103 = 0x103,
    reg0104 = 0x104,
    reg0105 = 0x105,
    positionLimit0 = 0x110,
    positionLimit1 = 0x111,
    motionLimit0 = 0x112,
    motionLimit1 = 0x113,
    motionLimit2 = 0x114,
    motionLimit3 = 0x115,
    accelerationControl0 = 0x120,
    accelerationControl1 = 0x121,
    accelerationControl2 = 0x122,
    accelerationControl3 = 0x123,
    reg0124 = 0x124,
    reg0125 = 0x125,
    controlMode = 0x140,
    reg0141 = 0x141,
    controlWord = 0x142,
    reg0150 = 0x150,
    reg0151 = 0x151,
    reg0152 = 0x152,
    reg0160 = 0x160,
    reg0161 = 0x161,
    reg0600 = 0x600,
    shuntResistance = 0x700,
    reg0800 = 0x800,
    reg0801 = 0x801,
    firmwareVersion = 0x802,
    reg0803 = 0x803,
    reg0804 = 0x804,
    statusWord = 0x805,
    reg0806 = 0x806,
    temperature = 0x807,
    reg0808 = 0x808,
    reg0809 = 0x809,
    reg080A = 0x80A,
    reg080B = 0x80B,
    reg080C = 0x80C,
    reg080D = 0x80D,
    reg080E = 0x80E,
    reg0810 = 0x810,
    regEF00 = 0xEF00,
    regEF01 = 0xEF01,
};

class Register {
public:
    static constexpr std::size_t kFrameSize = 64;
    // Frame bytes before the first field.
    static constexpr std::size_t kHeaderSize = 2;
    // Time the adapter waits for a drive's answer to a register frame.
    static constexpr int kTimeoutMs = 10;

    // Type codes: 0 none, 1 u8, 2 unused 1-byte kind, 3 u16, 4 unused 2-byte kind,
    // 5 u32, 6 unused 4-byte kind, 7 float, 8 byte field (size per register).
    static uint8_t getType(TornelReg_E id);
    static uint16_t getSize(TornelReg_E id);
    // The register's name as its enumerator spells it ("temperature", "reg0803"), or
    // null for an id outside the table.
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
