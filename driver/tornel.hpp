#pragma once
// The host's record of one drive: what the user wants it to do, what it last
// reported, and the 36-byte command record the update loop sends it each cycle.
//
// Threading rule: the update loop's threads pack the command record and decode
// responses while the user's thread sets targets and reads the state. Every
// setter, getter, __updateCommandFrame and __updateResponseData takes the
// record's own mutex for the short time it touches the fields, so each call sees
// or leaves a consistent record. Getters return copies. The two callbacks run
// outside that lock (they may call getters and setters); replace them only while
// the update loop is stopped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qorvex/driver/frame_ids.hpp>

namespace qorvex {

enum TornelMode_E : uint8_t {
    IDLE = 0,
    POSITION_PID = 1,
    VELOCITY_PID = 2,
    IMPEDANCE = 3,
    IMPEDANCE_ALT = 4,
    RESERVED_5 = 5,
    RESERVED_6 = 6,
    POSITION_PROFILE = 7,
    VELOCITY_PROFILE = 8,
};

// Mode names both ways, for command lines and files: "idle", "position-pid",
// "velocity-pid", "impedance", "impedance-alt", "position-profile", "velocity-profile".
// The two reserved values have no name. Names are compared whole and case-sensitive.
std::optional<TornelMode_E> tornelModeFromName(std::string_view name);
// The mode's name; "mode-5" for a value that has none.
std::string tornelModeName(TornelMode_E mode);
// The named modes' names, in value order.
std::vector<std::string> tornelModeNames();

struct ControllerParams {
    float kp = 0.0f;
    float ki = 0.0f;
    float kd = 0.0f;
    float iWindup = 0.0f;
};

// Per-drive command record of the update frame. The fields mirror the wire
// layout; encode/decode are the only way between them and bytes, so the
// compiler's struct layout never reaches the wire.
struct StdTornelCommandFrame_t {
    static constexpr std::size_t kSize = 36;
    static constexpr std::size_t kValueCount = 6;
    // Bit pattern sent in place of a limit that was never set.
    static constexpr uint32_t kUnsetLimit = 0x7FC00000u;

    uint16_t canId = 0;                 // bytes 0-1
    uint8_t length = 0;                 // byte 2: payload length 2, 28 or 32
    uint8_t frameId = 0;                // byte 3: payload byte 0
    uint8_t reserved = 0;               // byte 4: payload byte 1
    uint32_t values[kValueCount] = {};  // bytes 5-28: IEEE-754 single bit patterns
    uint8_t tail[7] = {};               // bytes 29-35: never written by the packers

    // Writes exactly kSize bytes, little-endian.
    void encode(uint8_t* out) const;
    // Reads exactly kSize bytes.
    static StdTornelCommandFrame_t decode(const uint8_t* in);
    // Value i as a float (bits preserved).
    float value(std::size_t i) const;
};

// Per-drive record of the answer to the update frame.
struct StdTornelResponseFrame_t {
    static constexpr std::size_t kSize = 36;

    uint16_t canId = 0;                  // bytes 0-1
    uint8_t length = 0;                  // byte 2 (not used by the host)
    uint8_t frameId = 0;                 // byte 3: FRAME_STD_RESPONSE
    uint16_t statusWord = 0;             // bytes 4-5
    uint8_t temperature = 0;             // byte 6
    float position = 0.0f;               // bytes 7-10
    float velocity = 0.0f;               // bytes 11-14
    float torque = 0.0f;                 // bytes 15-18
    float outputEncoderPosition = 0.0f;  // bytes 19-22
    float outputEncoderVelocity = 0.0f;  // bytes 23-26
    uint8_t tail[9] = {};                // bytes 27-35 (not used by the host)

    void encode(uint8_t* out) const;
    static StdTornelResponseFrame_t decode(const uint8_t* in);
};

// Little-endian helpers shared by the record codecs and their users.
uint32_t floatToBits(float value);
float bitsToFloat(uint32_t bits);

class Tornel {
public:
    struct State {
        float position = 0.0f;
        float velocity = 0.0f;
        float torque = 0.0f;
        float outputEncoderPosition = 0.0f;
        float outputEncoderVelocity = 0.0f;
        uint8_t temperature = 0;
        uint16_t statusWord = 0;
    };

    struct ImpedanceParams {
        float kp = 0.0f;
        float kd = 0.0f;
    };

    // Drive registers read by the extended diagnostics, one field per register,
    // each of the register's size, in this order.
    struct RegisterMirror {
        uint32_t firmwareVersion = 0;
        uint8_t reg0803 = 0;
        uint32_t reg0800 = 0;
        uint8_t reg0801[8] = {};
        uint8_t reg0804 = 0;
        float reg001B = 0.0f, reg001C = 0.0f;
        uint16_t statusWord = 0;
        float reg0806 = 0.0f, temperature = 0.0f, reg0023 = 0.0f, reg0024 = 0.0f;
        float reg0100 = 0.0f, reg0101 = 0.0f, reg0102 = 0.0f, reg0103 = 0.0f;
        float reg0104 = 0.0f, reg0105 = 0.0f;
        uint32_t reg0809 = 0, reg080A = 0, reg080B = 0, reg080C = 0, reg080D = 0, reg080E = 0,
                 reg0810 = 0;
        float shuntResistance = 0.0f;
        uint8_t reg0010[24] = {};
        uint32_t canBaudrate = 0;
        uint16_t canWatchdog = 0;
        uint8_t canTermination = 0;
        uint32_t reg0011 = 0;
        uint16_t reg001D = 0;
        uint8_t motorCalibrationMode = 0;
        float reg0012 = 0.0f, currentLimit = 0.0f, reg0017 = 0.0f;
        uint8_t reg0020 = 0, reg0025 = 0, outputEncoderCalibrationMode = 0;
        float reg0021 = 0.0f;
        uint16_t torqueBandwidth = 0;
        uint32_t reg0022 = 0;
        float reg0019 = 0.0f, reg001A = 0.0f;
        uint8_t reg0808 = 0;
        float positionLimit0 = 0.0f, positionLimit1 = 0.0f;
        float motionLimit2 = 0.0f, motionLimit3 = 0.0f, motionLimit0 = 0.0f, motionLimit1 = 0.0f;
        float accelerationControl1 = 0.0f, accelerationControl2 = 0.0f, accelerationControl0 = 0.0f,
              accelerationControl3 = 0.0f;
        uint8_t reg0160 = 0;
    };

    using Callback = std::function<void()>;

    explicit Tornel(uint16_t canId);
    // Movable so the adapter's drive list can grow; the list only grows while the
    // update loop is stopped, so no other thread holds the record then.
    Tornel(Tornel&&) noexcept = default;
    Tornel& operator=(Tornel&&) noexcept = default;
    Tornel(const Tornel&) = delete;
    Tornel& operator=(const Tornel&) = delete;

    // Gains and limits: stored now, sent by the update loop's next cycles.
    void setPositionControllerParams(float kp, float ki, float kd, float iWindup);
    void setVelocityControllerParams(float kp, float ki, float kd, float iWindup);
    void setImpedanceControllerParams(float kp, float kd);
    void setMaxTorque(float maxTorque);
    void setProfileVelocity(float profileVelocity);
    void setProfileAcceleration(float profileAcceleration);

    // Targets.
    void setPositionTarget(float target);
    void setVelocityTarget(float target);
    void setTorqueSet(float torque);

    void setCommandCallback(Callback callback);
    void setResponseCallback(Callback callback);

    uint16_t getCanId() const { return canId; }
    TornelMode_E getControlMode() const;
    State getState() const;
    float getPositionTarget() const;
    float getVelocityTarget() const;
    float getTorqueSet() const;
    float getMaxTorque() const;
    float getProfileVelocity() const;
    float getProfileAcceleration() const;
    ControllerParams getPositionControllerParams() const;
    ControllerParams getVelocityControllerParams() const;
    ImpedanceParams getImpedanceControllerParams() const;
    bool isPositionTargetReached() const;
    bool isVelocityTargetReached() const;
    StdTornelCommandFrame_t getCommandFrame() const;
    // Encodes the command record into exactly StdTornelCommandFrame_t::kSize bytes.
    void copyCommandFrame(uint8_t* dest) const;
    RegisterMirror getRegisterMirror() const;
    void setRegisterMirror(const RegisterMirror& mirror);

    // Library use. Stores the mode used for packing and decoding; sends nothing.
    void __setControlMode(TornelMode_E mode);
    // Runs commandCallback, then refreshes the command record for the mode.
    void __updateCommandFrame();
    // Takes a standard response apart; records of another drive or frame id are
    // ignored (no change, no callback).
    void __updateResponseData(const StdTornelResponseFrame_t* response);
    // Replaces the state as a whole; no flags, no callback.
    void __updateResponseData(const State& newState);

    static void emptyCallback() {}

private:
    void packPositionFrame();
    void packVelocityFrame();
    void packImpedanceFrame();
    void packMotionTargetsFrame();
    void packFrame(TornelFrameId_E id, uint8_t length, const uint32_t (&values)[6]);
    uint32_t limitOrUnset(bool set, float value) const;
    // A copy of `field` taken under the record's lock: the getters' one body.
    template <class T>
    T locked(const T& field) const {
        std::lock_guard<std::mutex> guard(*lock_);
        return field;
    }

    uint16_t canId;
    TornelMode_E controlMode = IDLE;
    State state;
    float positionTarget = 0.0f;
    float velocityTarget = 0.0f;
    float torqueSet = 0.0f;
    float maxTorque = 0.0f;
    float profileVelocity = 0.0f;
    float profileAcceleration = 0.0f;
    ControllerParams velocityController;
    ControllerParams positionController;
    ImpedanceParams impedanceController;
    bool maxTorqueSet = false;
    bool profileVelocitySet = false;
    bool profileAccelerationSet = false;
    bool positionControllerChanged = false;
    bool velocityControllerChanged = false;
    bool velocityTargetReached = false;
    bool positionTargetReached = false;
    StdTornelCommandFrame_t commandFrame;
    RegisterMirror registerMirror;
    // Written by the user while the loop is stopped; called by the loop threads.
    Callback commandCallback = &Tornel::emptyCallback;
    Callback responseCallback = &Tornel::emptyCallback;
    // Guards every field above except canId and the callbacks. Held by pointer so
    // the record stays movable.
    std::unique_ptr<std::mutex> lock_;
};

}  // namespace qorvex
