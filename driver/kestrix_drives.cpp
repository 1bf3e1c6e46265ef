// The adapter's drive list, the per-drive configuration and control commands, and
// the extended diagnostics: everything that reaches one drive through its registers.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <utility>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/driver/register.hpp>
#include <qorvex/driver/register_catalogue.hpp>
#include <qorvex/driver/tornel.hpp>

#include "driver/adapter_frames.hpp"
#include "driver/bytes.hpp"

namespace qorvex {

namespace {

using R = TornelReg_E;

// The temperature register holds a float; the state keeps one byte of it.
uint8_t temperatureByte(float celsius) {
    if (!(celsius > 0.0f)) return 0;  // NaN and everything at or below zero
    if (celsius >= 255.0f) return 255;
    return static_cast<uint8_t>(std::lround(celsius));
}

const uint8_t kCommandValue = 1;
// Control words that switch the drive's power stage on and off.
constexpr uint16_t kControlWordEnable = 39;
constexpr uint16_t kControlWordDisable = 64;

// The extended diagnostics: twelve read frames, each of the registers in frame order
// (the rest of the row is kNoRegister), and the suffix of the failure line when it fails.
constexpr TornelReg_E kNoRegister{};
constexpr std::size_t kLargestRegister = 24;
struct DiagnosticStep {
    std::array<TornelReg_E, 12> registers;
    const char* failureSuffix;
};
constexpr DiagnosticStep kDiagnosticSteps[] = {
    {{R::reg0010, R::reg0800, R::reg0801, R::firmwareVersion, R::reg001B, R::reg001C}, ""},
    {{R::currentLimit, R::reg0011, R::reg0012, R::reg0017, R::reg0804, R::canWatchdog,
      R::torqueBandwidth, R::canBaudrate, R::statusWord, R::reg0806, R::reg001D, R::reg0803},
     ""},
    {{R::reg001A, R::reg0019, R::reg0020, R::reg0021, R::reg0022, R::temperature, R::reg0808,
      R::canTermination, R::reg0024, R::reg0023},
     ""},
    {{R::reg0025, R::reg0100, R::reg0101, R::reg0102, R::reg0103, R::reg0104, R::reg0105}, ""},
    {{R::reg0809, R::reg080A, R::reg080B, R::reg080C, R::reg080D, R::reg080E, R::reg0810}, ""},
    {{R::outputEncoderCalibrationMode}, " while reading outputEncoderCalibrationMode register"},
    {{R::motorCalibrationMode}, " while reading motorCalibrationMode register"},
    {{R::shuntResistance}, " while reading shuntResistance register"},
    {{R::positionLimit1, R::positionLimit0}, " while reading position limits registers"},
    {{R::motionLimit2, R::motionLimit3, R::motionLimit0, R::motionLimit1},
     " while reading motion limit registers"},
    {{R::accelerationControl1, R::accelerationControl2, R::accelerationControl3,
      R::accelerationControl0},
     " while reading acceleration control data registers"},
    {{R::reg0160}, ""},
};

// Every step fits one frame, and together they read each mirrored register once: the
// catalogue says what the mirror keeps, these steps only the order of reading it.
constexpr bool diagnosticStepsReadTheMirror() {
    std::size_t count = 0;
    for (const DiagnosticStep& step : kDiagnosticSteps) {
        std::size_t bytes = 0;
        for (const TornelReg_E id : step.registers) {
            if (id == kNoRegister) continue;
            const RegisterInfo* info = findRegisterInfo(id);
            if (info == nullptr || !info->mirrored() || info->size > kLargestRegister) return false;
            bytes += 2u + info->size;
            ++count;
            std::size_t seen = 0;
            for (const DiagnosticStep& other : kDiagnosticSteps)
                for (const TornelReg_E o : other.registers) seen += o == id ? 1 : 0;
            if (seen != 1) return false;
        }
        if (bytes > Register::kFrameSize - Register::kHeaderSize) return false;
    }
    return count == kMirroredRegisters.size();
}
static_assert(diagnosticStepsReadTheMirror(),
              "each diagnostics step fits a frame and each mirrored register is read once");

// "<text><id><mark>" on one line of the adapter log.
void resultLine(std::ostream& out, const char* text, uint16_t canId, bool ok) {
    out << text << canId << (ok ? statusOK : statusFAIL) << std::endl;
}

// One register write to a drive with its result line. Refused in update mode, with the
// failure line and nothing sent: the loop threads own the transport.
template <typename... Fields>
bool writeWithResult(Kestrix& kestrix, uint16_t canId, const char* failureText,
                     const char* successText, Fields&&... fields) {
    if (kestrix.inUpdateMode()) {
        resultLine(kestrix.log(), failureText, canId, false);
        return false;
    }
    const bool ok =
        kestrix.reg->prepare(canId, FRAME_WRITE_REGISTER, std::forward<Fields>(fields)...);
    resultLine(kestrix.log(), ok ? successText : failureText, canId, ok);
    return ok;
}

}  // namespace

// ---- Drive list ---------------------------------------------------------------------

bool Kestrix::addTornel(uint16_t canId, bool printFailure) {
    if (inUpdateMode()) return false;

    for (const Tornel& t : tornels) {
        if (t.getCanId() == canId) {
            log() << "TORNEL with ID: " << canId << " is already on the update list." << statusOK
                  << std::endl;
            return true;
        }
    }

    if (tornels.size() >= static_cast<std::size_t>(kMaxTornels)) {
        log() << "Cannot add more than " << kMaxTornels << " TORNELs" << statusFAIL << std::endl;
        return false;
    }

    uint8_t payload[2] = {};
    putLe16(payload, canId);
    if (!sendBusFrame(BUS_FRAME_DRIVE_ADD, 2, payload, 3, 2)) {
        if (printFailure)
            log() << "Failed to add TORNEL with ID: " << canId << statusFAIL << std::endl;
        return false;
    }

    version_ut version{};
    if (!reg->read(canId, R::firmwareVersion, version.i)) {
        log() << "Unable to read TORNEL's firmware version! Please check the ID, or update the "
                 "TORNEL with Tolvane."
              << statusFAIL << std::endl;
        return false;
    }

    // Both findings are warnings: the drive is listed either way.
    switch (classifyDriveFirmware(version, tornelCompatibleVersion)) {
        case DriveFirmware_E::OUTDATED:
            log() << "TORNEL's firmware with ID: " << canId
                  << " is outdated. Please update it using Tolvane." << statusFAIL << std::endl;
            break;
        case DriveFirmware_E::FUTURE:
            log() << "TORNEL's firmware with ID: " << canId
                  << " is a future version. Some features may not work as expected!"
                  << statusFAIL << std::endl;
            break;
        case DriveFirmware_E::COMPATIBLE: break;
    }

    log() << "Added TORNEL with ID: " << canId << statusOK << std::endl;
    tornels.emplace_back(canId);
    updateTornelState(tornels.back());
    return true;
}

bool addTornelRetrying(Kestrix& kestrix, uint16_t canId, bool printFailure) {
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == kDriveAddAttempts;
        if (kestrix.addTornel(canId, printFailure && last)) return true;
        if (last || kestrix.inUpdateMode() ||
            kestrix.tornels.size() >= static_cast<std::size_t>(Kestrix::kMaxTornels))
            return false;
    }
}

std::optional<version_ut> readDriveFirmware(Kestrix& kestrix, uint16_t canId) {
    version_ut version{};
    if (!kestrix.reg->read(canId, R::firmwareVersion, version.i)) return std::nullopt;
    return version;
}

Tornel& Kestrix::getTornelFromList(uint16_t canId) {
    for (Tornel& t : tornels)
        if (t.getCanId() == canId) return t;
    throw "getTornelFromList(id): Id not found on the list!";
}

void Kestrix::updateTornelState(Tornel& tornel) {
    // The loop threads own the transport and fill the record themselves.
    if (inUpdateMode()) {
        resultLine(log(), "State update failed at ID: ", tornel.getCanId(), false);
        return;
    }
    Tornel::State state{};
    // Read into a float: the register is four bytes, the state field one.
    float temperature = 0.0f;
    reg->read(tornel.getCanId(), R::position, state.position, R::velocity, state.velocity,
              R::torque, state.torque, R::reg0024, state.outputEncoderPosition, R::reg0023,
              state.outputEncoderVelocity, R::temperature, temperature, R::statusWord,
              state.statusWord);
    state.temperature = temperatureByte(temperature);
    tornel.__updateResponseData(state);
}

bool Kestrix::checkTornelForBaudrate(uint16_t canId) {
    if (inUpdateMode()) {
        resultLine(log(), "Baudrate check failed at ID: ", canId, false);
        return false;
    }
    uint16_t statusWord = 0;
    return reg->read(canId, R::statusWord, statusWord);
}

// ---- Configuration and control --------------------------------------------------------

bool Kestrix::executeCommand(uint16_t canId, TornelReg_E command, const char* failureText,
                             const char* successText) {
    return writeWithResult(*this, canId, failureText, successText, command, kCommandValue);
}

bool Kestrix::configTornelSave(uint16_t canId) {
    return executeCommand(canId, R::saveToFlash,
                          "Saving in flash failed at ID: ", "Saving in flash successful at ID: ");
}

bool Kestrix::configTornelBlink(uint16_t canId) {
    return executeCommand(canId, R::blinkLeds, "Blinking failed at ID: ", "LEDs blining at ID:");
}

bool Kestrix::controlTornelSetEncoderZero(uint16_t canId) {
    return executeCommand(canId, R::setZeroPosition, "Setting new zero position failed at ID: ",
                          "Setting new zero position successful at ID: ");
}

bool Kestrix::controlTornelSetEncoderZero(Tornel& tornel) {
    return controlTornelSetEncoderZero(tornel.getCanId());
}

bool Kestrix::setupTornelCalibration(uint16_t canId) {
    return executeCommand(canId, R::runCalibration,
                          "Starting calibration failed at ID: ", "Starting calibration at ID: ");
}

bool Kestrix::setupTornelCalibrationOutput(uint16_t canId) {
    return executeCommand(canId, R::runOutputEncoderCalibration,
                          "Starting output encoder calibration failed at ID: ",
                          "Starting output encoder calibration at ID: ");
}

bool Kestrix::setupTornelTestOutputEncoder(uint16_t canId) {
    return executeCommand(canId, R::testOutputEncoder, "Output encoder test failed at ID: ",
                          "Output encoder test in progress at ID: ");
}

bool Kestrix::setupTornelTestMainEncoder(uint16_t canId) {
    return executeCommand(canId, R::testMainEncoder, "Main encoder test failed at ID: ",
                          "Main encoder test in progress at ID: ");
}

bool Kestrix::setupTornelPerformReset(uint16_t canId) {
    return executeCommand(canId, R::performReset,
                          "Reset failed at ID: ", "Reset in progress at ID: ");
}

bool Kestrix::configTornelSetCurrentLimit(uint16_t canId, float currentLimit) {
    return writeWithResult(*this, canId, "Setting new current limit failed at ID: ",
                           "Setting new current limit successful at ID: ", R::currentLimit,
                           currentLimit);
}

bool Kestrix::configTornelTorqueBandwidth(uint16_t canId, uint16_t bandwidth) {
    return writeWithResult(*this, canId, "Bandwidth change failed at ID: ",
                           "Bandwidth succesfully changed at ID: ", R::torqueBandwidth, bandwidth,
                           R::applyTorqueBandwidth, kCommandValue);
}

bool Kestrix::controlTornelMode(uint16_t canId, TornelMode_E mode) {
    // An unlisted drive throws before anything is sent or printed.
    Tornel& tornel = getTornelFromList(canId);
    const uint8_t value = static_cast<uint8_t>(mode);
    const bool ok =
        writeWithResult(*this, canId, "Setting control mode failed at ID: ",
                        "Setting control mode successful at ID: ", R::controlMode, value);
    // Only a mode the drive accepted changes what the update loop packs.
    if (ok) tornel.__setControlMode(mode);
    return ok;
}

bool Kestrix::controlTornelMode(Tornel& tornel, TornelMode_E mode) {
    return controlTornelMode(tornel.getCanId(), mode);
}

bool Kestrix::controlTornelEnable(uint16_t canId, bool enable) {
    const uint16_t word = enable ? kControlWordEnable : kControlWordDisable;
    return writeWithResult(*this, canId, "Enabling/Disabling failed at ID: ",
                           enable ? "Enabling successful at ID: " : "Disabling successful at ID: ",
                           R::controlWord, word);
}

bool Kestrix::controlTornelEnable(Tornel& tornel, bool enable) {
    return controlTornelEnable(tornel.getCanId(), enable);
}

bool Kestrix::setupTornelClearErrors(uint16_t canId) {
    if (inUpdateMode()) return false;
    return reg->prepare(canId, FRAME_WRITE_REGISTER, R::clearErrors, kCommandValue);
}

bool Kestrix::setupTornelClearWarnings(uint16_t canId) {
    if (inUpdateMode()) return false;
    return reg->prepare(canId, FRAME_WRITE_REGISTER, R::clearWarnings, kCommandValue);
}

bool Kestrix::configTornelCan(uint16_t canId, uint16_t newId, KestrixBaudrate_E rate,
                              uint32_t watchdogMs, bool termination) {
    if (!isAssignableDriveId(newId)) {
        log() << "CAN config change failed, ID out of range! Please use a valid ID [10-2000]"
              << statusFAIL << std::endl;
        return false;
    }
    // Refused like the other register writes: the loop threads own the transport, and
    // a write sent between their frames could take the answer meant for them.
    if (inUpdateMode()) {
        log() << "CAN config change failed!" << statusFAIL << std::endl;
        return false;
    }

    const int rateMbps = static_cast<int>(rate);
    const uint32_t idValue = newId;
    const uint32_t bitRate = static_cast<uint32_t>(rateMbps) * 1000000u;
    // The register is two bytes wide: only the low 16 bits reach the drive.
    const uint16_t watchdogValue = static_cast<uint16_t>(watchdogMs & 0xFFFFu);
    const uint8_t terminationValue = termination ? 1 : 0;
    const bool ok = reg->prepare(canId, FRAME_WRITE_REGISTER, R::canId, idValue, R::canBaudrate,
                                 bitRate, R::canWatchdog, watchdogValue, R::canTermination,
                                 terminationValue, R::applyCanConfig, kCommandValue);
    if (!ok) {
        log() << "CAN config change failed!" << statusFAIL << std::endl;
        return false;
    }

    // The lines report what was asked for; nothing is read back.
    log() << "Drive ID: " << canId << " was changed to ID: " << newId << std::endl;
    log() << "It's baudrate is now " << rateMbps << "Mbps" << std::endl;
    if (watchdogMs == 0)
        log() << "It's CAN timeout (watchdog) is now disabled" << std::endl;
    else
        log() << "It's CAN timeout (watchdog) is now " << watchdogMs << "ms" << std::endl;
    log() << "It's CAN termination resistor is " << (termination ? "enabled" : "disabled")
          << std::endl;
    log() << "CAN config change successful!" << statusOK << std::endl;
    return true;
}

// ---- Extended diagnostics -------------------------------------------------------------

bool Kestrix::setupTornelDiagnosticExtended(uint16_t canId) {
    // An unlisted drive throws before anything is sent or printed.
    Tornel& tornel = getTornelFromList(canId);
    auto fail = [&](const char* suffix) {
        log() << "Extended diagnostic failed at ID: " << canId << suffix << std::endl;
        return false;
    };
    if (inUpdateMode()) return fail("");

    Tornel::RegisterMirror mirror = tornel.getRegisterMirror();
    Register& r = *reg;
    for (const DiagnosticStep& step : kDiagnosticSteps) {
        // Each step reads into a copy and keeps it only when the read succeeded, so the
        // fields of a failed step keep their earlier values.
        Tornel::RegisterMirror next = mirror;
        const auto end = std::find(step.registers.begin(), step.registers.end(), kNoRegister);
        for (auto id = step.registers.begin(); id != end; ++id)
            r.prepareFrame(FRAME_READ_REGISTER, *id, nullptr);
        bool read = r.prepare(canId, FRAME_READ_REGISTER);
        for (auto id = step.registers.begin(); read && id != end; ++id) {
            // Taken field by field, as Register::read does, into a value as large as the
            // largest register, then into the mirror's field.
            uint8_t value[kLargestRegister] = {};
            read = r.interpret(canId, *id, value);
            const RegisterInfo& info = *findRegisterInfo(*id);
            if (read) std::memcpy(mirrorBytes(next, info), value, info.size);
        }
        if (!read) return fail(step.failureSuffix);
        mirror = next;
        tornel.setRegisterMirror(mirror);
    }
    return true;
}

}  // namespace qorvex
