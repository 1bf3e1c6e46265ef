/*
 * Converts drive modes to names and back, packs and unpacks the 36-byte command and response
 * records byte by byte, and keeps the per-drive Tornel record. Setters on the user's side store
 * gains, limits and targets under the record's mutex and raise set or changed flags. Each cycle,
 * __updateCommandFrame runs the command callback, then picks a frame layout from the control mode
 * and those flags and writes it into commandFrame, which copyCommandFrame encodes for sending.
 * __updateResponseData filters a decoded response by frame id and CAN id, copies its readings into
 * state, updates the target-reached flag for the mode, then runs the response callback. A gains
 * change is packed once: its flag is cleared when its frame is built.
 */
#include <qorvex/driver/tornel.hpp>

#include <cstring>
#include <utility>

#include "driver/bytes.hpp"

namespace qorvex {

namespace {

struct ModeName {
    const char* name;
    TornelMode_E mode;
};
// Kept in value order, which tornelModeNames returns as is; the reserved values have no entry, so
// name lookups for them fall through.
constexpr ModeName kModeNames[] = {
    {"idle", IDLE},
    {"position-pid", POSITION_PID},
    {"velocity-pid", VELOCITY_PID},
    {"impedance", IMPEDANCE},
    {"impedance-alt", IMPEDANCE_ALT},
    {"position-profile", POSITION_PROFILE},
    {"velocity-profile", VELOCITY_PROFILE},
};

}  // namespace

// Linear scan with exact comparison; any name not in the table gives nullopt.
std::optional<TornelMode_E> tornelModeFromName(std::string_view name) {
    for (const ModeName& m : kModeNames)
        if (name == m.name) return m.mode;
    return std::nullopt;
}

std::string tornelModeName(TornelMode_E mode) {
    for (const ModeName& m : kModeNames)
        if (m.mode == mode) return m.name;
    // Fallback so every value prints, e.g. RESERVED_6 gives "mode-6".
    return "mode-" + std::to_string(static_cast<int>(mode));
}

std::vector<std::string> tornelModeNames() {
    std::vector<std::string> names;
    for (const ModeName& m : kModeNames) names.emplace_back(m.name);
    return names;
}

// memcpy reinterprets the bits without aliasing problems, e.g. 1.0f gives 0x3F800000.
uint32_t floatToBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float bitsToFloat(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// ---- Command record ---------------------------------------------------------

void StdTornelCommandFrame_t::encode(uint8_t* out) const {
    // The caller must supply at least kSize bytes; every field is written at a fixed offset,
    // independent of the struct's own layout.
    putLe16(out, canId);
    out[2] = length;
    out[3] = frameId;
    out[4] = reserved;
    // Value i lands at 5 + 4*i, so the last one (i = 5) fills bytes 25-28.
    for (std::size_t i = 0; i < kValueCount; ++i) putLe32(out + 5 + 4 * i, values[i]);
    // The tail is copied verbatim, so a decode followed by an encode keeps those bytes.
    std::memcpy(out + 29, tail, sizeof tail);
}

StdTornelCommandFrame_t StdTornelCommandFrame_t::decode(const uint8_t* in) {
    StdTornelCommandFrame_t f;
    f.canId = getLe16(in);
    f.length = in[2];
    f.frameId = in[3];
    f.reserved = in[4];
    for (std::size_t i = 0; i < kValueCount; ++i) f.values[i] = getLe32(in + 5 + 4 * i);
    std::memcpy(f.tail, in + 29, sizeof f.tail);
    return f;
}

// i must be below kValueCount; the stored bits are reinterpreted, not converted.
float StdTornelCommandFrame_t::value(std::size_t i) const { return bitsToFloat(values[i]); }

// ---- Response record --------------------------------------------------------

void StdTornelResponseFrame_t::encode(uint8_t* out) const {
    putLe16(out, canId);
    out[2] = length;
    out[3] = frameId;
    // The 2-byte status word shifts every float to an odd offset, 7 through 26, leaving 9 tail
    // bytes at 27-35.
    putLe16(out + 4, statusWord);
    out[6] = temperature;
    putLe32(out + 7, floatToBits(position));
    putLe32(out + 11, floatToBits(velocity));
    putLe32(out + 15, floatToBits(torque));
    putLe32(out + 19, floatToBits(outputEncoderPosition));
    putLe32(out + 23, floatToBits(outputEncoderVelocity));
    std::memcpy(out + 27, tail, sizeof tail);
}

StdTornelResponseFrame_t StdTornelResponseFrame_t::decode(const uint8_t* in) {
    StdTornelResponseFrame_t r;
    r.canId = getLe16(in);
    r.length = in[2];
    r.frameId = in[3];
    r.statusWord = getLe16(in + 4);
    r.temperature = in[6];
    r.position = bitsToFloat(getLe32(in + 7));
    r.velocity = bitsToFloat(getLe32(in + 11));
    r.torque = bitsToFloat(getLe32(in + 15));
    r.outputEncoderPosition = bitsToFloat(getLe32(in + 19));
    r.outputEncoderVelocity = bitsToFloat(getLe32(in + 23));
    std::memcpy(r.tail, in + 27, sizeof r.tail);
    return r;
}

// ---- Drive record -----------------------------------------------------------

Tornel::Tornel(uint16_t id) : canId(id), lock_(std::make_unique<std::mutex>()) {
    // Set once here; no packer touches canId, so every frame carries this drive's id.
    commandFrame.canId = id;
}

void Tornel::setPositionControllerParams(float kp, float ki, float kd, float iWindup) {
    std::lock_guard<std::mutex> guard(*lock_);
    positionController = ControllerParams{kp, ki, kd, iWindup};
    // The next __updateCommandFrame sees the flag and sends a gains frame instead of the targets
    // frame.
    positionControllerChanged = true;
}

void Tornel::setVelocityControllerParams(float kp, float ki, float kd, float iWindup) {
    std::lock_guard<std::mutex> guard(*lock_);
    velocityController = ControllerParams{kp, ki, kd, iWindup};
    velocityControllerChanged = true;
}

void Tornel::setImpedanceControllerParams(float kp, float kd) {
    std::lock_guard<std::mutex> guard(*lock_);
    impedanceController = ImpedanceParams{kp, kd};
    // The impedance gains travel in the slot of the position loop's gains.
    positionControllerChanged = true;
}

void Tornel::setMaxTorque(float value) {
    std::lock_guard<std::mutex> guard(*lock_);
    maxTorque = value;
    // Until this is called, limitOrUnset sends kUnsetLimit rather than the stored 0.
    maxTorqueSet = true;
}

void Tornel::setProfileVelocity(float value) {
    std::lock_guard<std::mutex> guard(*lock_);
    profileVelocity = value;
    profileVelocitySet = true;
}

void Tornel::setProfileAcceleration(float value) {
    std::lock_guard<std::mutex> guard(*lock_);
    profileAcceleration = value;
    profileAccelerationSet = true;
}

void Tornel::setPositionTarget(float target) {
    std::lock_guard<std::mutex> guard(*lock_);
    positionTarget = target;
}

void Tornel::setVelocityTarget(float target) {
    std::lock_guard<std::mutex> guard(*lock_);
    velocityTarget = target;
}

void Tornel::setTorqueSet(float torque) {
    std::lock_guard<std::mutex> guard(*lock_);
    torqueSet = torque;
}

void Tornel::setCommandCallback(Callback callback) { commandCallback = std::move(callback); }

void Tornel::setResponseCallback(Callback callback) { responseCallback = std::move(callback); }

// Each getter copies its field under lock_ through locked(), so a reading never mixes two updates.
TornelMode_E Tornel::getControlMode() const { return locked(controlMode); }
Tornel::State Tornel::getState() const { return locked(state); }
float Tornel::getPositionTarget() const { return locked(positionTarget); }
float Tornel::getVelocityTarget() const { return locked(velocityTarget); }
float Tornel::getTorqueSet() const { return locked(torqueSet); }
float Tornel::getMaxTorque() const { return locked(maxTorque); }
float Tornel::getProfileVelocity() const { return locked(profileVelocity); }
float Tornel::getProfileAcceleration() const { return locked(profileAcceleration); }
ControllerParams Tornel::getPositionControllerParams() const { return locked(positionController); }
ControllerParams Tornel::getVelocityControllerParams() const { return locked(velocityController); }
Tornel::ImpedanceParams Tornel::getImpedanceControllerParams() const {
    return locked(impedanceController);
}
bool Tornel::isPositionTargetReached() const { return locked(positionTargetReached); }
bool Tornel::isVelocityTargetReached() const { return locked(velocityTargetReached); }
StdTornelCommandFrame_t Tornel::getCommandFrame() const { return locked(commandFrame); }
Tornel::RegisterMirror Tornel::getRegisterMirror() const { return locked(registerMirror); }

void Tornel::copyCommandFrame(uint8_t* dest) const {
    std::lock_guard<std::mutex> guard(*lock_);
    // Encoding under the lock keeps a concurrent __updateCommandFrame from changing the record
    // halfway through the copy.
    commandFrame.encode(dest);
}

void Tornel::setRegisterMirror(const RegisterMirror& mirror) {
    std::lock_guard<std::mutex> guard(*lock_);
    registerMirror = mirror;
}

void Tornel::__setControlMode(TornelMode_E mode) {
    std::lock_guard<std::mutex> guard(*lock_);
    // The changed flags are left alone, so pending gains go out in the frame layout of the new
    // mode.
    controlMode = mode;
}

uint32_t Tornel::limitOrUnset(bool set, float value) const {
    return set ? floatToBits(value) : StdTornelCommandFrame_t::kUnsetLimit;
}

// The caller must hold lock_; every pack function here is only reached from __updateCommandFrame
// under its guard. The tail bytes are never written.
void Tornel::packFrame(TornelFrameId_E id, uint8_t length, const uint32_t (&values)[6]) {
    commandFrame.length = length;
    commandFrame.frameId = id;
    commandFrame.reserved = 0;
    for (std::size_t i = 0; i < StdTornelCommandFrame_t::kValueCount; ++i)
        commandFrame.values[i] = values[i];
}

// Order: kp, ki, kd, windup, profile velocity limit, position target.
void Tornel::packPositionFrame() {
    const ControllerParams& g = positionController;
    packFrame(FRAME_POSITION, 32,
              {floatToBits(g.kp), floatToBits(g.ki), floatToBits(g.kd), floatToBits(g.iWindup),
               limitOrUnset(profileVelocitySet, profileVelocity), floatToBits(positionTarget)});
}

// Same gain order as the position frame, but slot 4 carries the torque limit.
void Tornel::packVelocityFrame() {
    const ControllerParams& g = velocityController;
    packFrame(FRAME_VELOCITY, 32,
              {floatToBits(g.kp), floatToBits(g.ki), floatToBits(g.kd), floatToBits(g.iWindup),
               limitOrUnset(maxTorqueSet, maxTorque), floatToBits(velocityTarget)});
}

// Two gains, then position, velocity and torque targets, then the torque limit.
void Tornel::packImpedanceFrame() {
    packFrame(FRAME_IMPEDANCE, 32,
              {floatToBits(impedanceController.kp), floatToBits(impedanceController.kd),
               floatToBits(positionTarget), floatToBits(velocityTarget), floatToBits(torqueSet),
               limitOrUnset(maxTorqueSet, maxTorque)});
}

void Tornel::packMotionTargetsFrame() {
    // Velocity before position here, unlike the impedance frame.
    packFrame(FRAME_MOTION_TARGETS, 28,
              {floatToBits(velocityTarget), floatToBits(positionTarget), floatToBits(torqueSet),
               limitOrUnset(maxTorqueSet, maxTorque),
               limitOrUnset(profileVelocitySet, profileVelocity),
               limitOrUnset(profileAccelerationSet, profileAcceleration)});
}

void Tornel::__updateCommandFrame() {
    // Runs before the lock is taken: std::mutex is not recursive, so a callback that calls setters
    // would deadlock otherwise, and targets it sets still reach this cycle's frame.
    commandCallback();

    std::lock_guard<std::mutex> guard(*lock_);
    switch (controlMode) {
        case IDLE:
            // The value bytes stay as they are; a length of 2 leaves them out.
            commandFrame.length = 2;
            commandFrame.frameId = FRAME_POLL;
            commandFrame.reserved = 0;
            break;
        case POSITION_PID:
        case POSITION_PROFILE:
            if (positionControllerChanged) {
                packPositionFrame();
                positionControllerChanged = false;
                break;
            }
            // With no pending position gains, a position mode goes on to check velocity gains.
            // With both flags raised, cycle 1 sends the position frame, cycle 2 the velocity
            // frame, and cycle 3 the motion targets.
            [[fallthrough]];
        case VELOCITY_PID:
        case VELOCITY_PROFILE:
            if (velocityControllerChanged) {
                packVelocityFrame();
                velocityControllerChanged = false;
            } else {
                packMotionTargetsFrame();
            }
            break;
        case IMPEDANCE:
        case IMPEDANCE_ALT:
            // Only positionControllerChanged counts here, so velocity gain changes stay pending
            // until a position or velocity mode runs.
            if (positionControllerChanged) {
                packImpedanceFrame();
                positionControllerChanged = false;
            } else {
                packMotionTargetsFrame();
            }
            break;
        // Reserved modes leave the record as last packed.
        default: break;
    }
}

void Tornel::__updateResponseData(const StdTornelResponseFrame_t* response) {
    // A null response changes nothing and skips the callback.
    if (response == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(*lock_);
        // Returning here releases the guard and skips the callback, so responses for other drives
        // or frame ids leave no trace.
        if (response->frameId != FRAME_STD_RESPONSE || response->canId != canId) return;

        state.statusWord = response->statusWord;
        state.temperature = response->temperature;
        state.position = response->position;
        state.velocity = response->velocity;
        state.torque = response->torque;
        state.outputEncoderPosition = response->outputEncoderPosition;
        state.outputEncoderVelocity = response->outputEncoderVelocity;

        // Bit 15 of the status word, e.g. 0x8001 counts as reached. Only position and velocity
        // modes update their flag; the other modes leave both flags as they were.
        const bool reached = (response->statusWord & 0x8000u) != 0;
        switch (controlMode) {
            case POSITION_PID:
            case POSITION_PROFILE: positionTargetReached = reached; break;
            case VELOCITY_PID:
            case VELOCITY_PROFILE: velocityTargetReached = reached; break;
            default: break;
        }
    }
    // Called after the guard's scope ends, so the callback may use the getters.
    responseCallback();
}

void Tornel::__updateResponseData(const State& newState) {
    std::lock_guard<std::mutex> guard(*lock_);
    // Replaces the readings only; the target-reached flags keep their last values.
    state = newState;
}

}  // namespace qorvex
