// The simulated drive. Its frames and answers follow what the host relies on; its
// inner working is kept as plain as the tests allow.

#include "sim/drive.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <qorvex/driver/kestrix_types.hpp>

namespace ksim {
namespace detail {

namespace {
constexpr uint8_t kFrameWrite = 0x40;
constexpr uint8_t kFrameRead = 0x41;
constexpr uint8_t kFrameStdResponse = 0xA0;
constexpr uint32_t kStartAddress = 0x08005000;
constexpr size_t kPageSize = 2048;
constexpr unsigned kFramesPerPage = 32;
constexpr uint16_t kEnable = 39;

const Bytes kOk = {'O', 'K', 0};
const Bytes kRefused = {'E', 'R', 0};

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
float f32(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}
float stepToward(float from, float to, float step) {
    // A NaN or infinite target leaves the value where it is.
    if (!std::isfinite(to)) return from;
    if (std::fabs(to - from) <= step) return to;
    return from + (to > from ? step : -step);
}
}  // namespace

// Seeds the register store from the config, so the id, rate, firmware version and temperature read
// back before any write; the rate register holds bits per second, e.g. 2 Mbps as 2000000. A drive
// that starts in its bootloader counts that as its first entry.
Drive::Drive(const DriveConfig& config)
    : config_(config),
      canId_(config.canId),
      rate_(config.rateMbps),
      present_(config.present),
      mode_(config.startInBootloader ? DriveMode::Bootloader : DriveMode::Application) {
    setU(reg::canId, canId_);
    setU(reg::canBaudrate, uint32_t(rate_) * 1000000u);
    setU(reg::firmwareVersion, config.firmwareVersion.value());
    setF(reg::temperature, config.temperature);
    setF(0x700, 0.0005f);  // shunt resistance, a plausible value for diagnostics
    if (mode_ == DriveMode::Bootloader) bootloaderEntries_ = 1;
}

bool Drive::answersAt(int rateMbps) const {
    if (!present_) return false;
    // The bootloader listens only at 1 Mbps, whatever rate the firmware was set to; running
    // firmware listens only at its own rate.
    return mode_ == DriveMode::Bootloader ? rateMbps == 1 : rateMbps == rate_;
}

bool Drive::answersDiscovery(int rateMbps) const {
    return present_ && mode_ == DriveMode::Application && rateMbps == rate_;
}

std::optional<Bytes> Drive::onFrame(const uint8_t* data, size_t length) {
    // An empty frame gets no answer in either mode, which also keeps data[0] from being read.
    if (length == 0) return std::nullopt;
    return mode_ == DriveMode::Bootloader ? onBootloaderFrame(data, length)
                                          : onApplicationFrame(data, length);
}

void Drive::enterBootloader() {
    mode_ = DriveMode::Bootloader;
    boot_ = Boot::Waiting;
    framesInPage_ = 0;
    // Clearing the count since power-on lets bootloaderAfterResets act again after the next boot.
    resetsSincePowerOn_ = 0;
    ++bootloaderEntries_;
}

void Drive::powerCycle() {
    // A freshly powered drive waits in its bootloader; settings kept in flash survive.
    enterBootloader();
    // Clearing the control word means the drive comes back disabled.
    setU(reg::controlWord, 0);
}

std::optional<Bytes> Drive::onApplicationFrame(const uint8_t* data, size_t length) {
    // A frame starting 0x13 0x00 is counted as a reset request and echoed; once
    // bootloaderAfterResets of them have come since power-on (0 turns this off), the drive is in
    // its bootloader, though this answer is still the echo.
    if (length >= 2 && data[0] == 0x13 && data[1] == 0x00) {
        ++resetRequests_;
        ++resetsSincePowerOn_;
        Bytes answer = {0x13, 0x00};
        if (config_.bootloaderAfterResets != 0 &&
            resetsSincePowerOn_ >= config_.bootloaderAfterResets)
            enterBootloader();
        return answer;
    }
    if (data[0] != kFrameWrite && data[0] != kFrameRead) return std::nullopt;
    const bool write = data[0] == kFrameWrite;
    // The answer starts as a copy of the request: reads overwrite each value field in place,
    // writes are echoed as sent.
    Bytes answer(data, data + length);
    std::vector<uint16_t> commands;
    // After a two-byte header each field is a 16-bit little-endian register id and as many value
    // bytes as that register's size; with a 4-byte register the next id is at pos + 6.
    size_t pos = 2;
    while (pos + 2 <= length) {
        uint16_t id = le16(data + pos);
        uint16_t size = registerSize(id);
        if (pos + 2 + size > length) break;  // a cut field is not taken
        if (write) {
            Bytes value(data + pos + 2, data + pos + 2 + size);
            writes_.push_back({id, value});
            if (size) setRegisterBytes(id, value);
            // A nonzero first byte written to a register in 0x080..0x08D queues a command;
            // commands run only after the whole frame is stored, so a frame that writes the CAN id
            // and then the apply command sees the new id.
            if (id >= 0x080 && id <= 0x08D && size && value[0] != 0) commands.push_back(id);
        } else {
            reads_.push_back({id, {}});
            Bytes value = registerBytes(id);
            // The bound check above guarantees the stored value, always of the register's size,
            // fits in the answer.
            std::copy(value.begin(), value.end(), answer.begin() + long(pos) + 2);
        }
        pos += 2 + size;
    }
    for (uint16_t c : commands) runCommand(c);
    return answer;
}

void Drive::runCommand(uint16_t reg) {
    // The command register is cleared first, so a host polling it reads zero once the command has
    // run.
    setRegisterBytes(reg, Bytes(registerSize(reg), 0));  // commands read back as done
    switch (reg) {
        case reg::applyCanConfig: {
            uint32_t id = getU(reg::canId);
            // Like the drive, it keeps its settings when given an id or rate it cannot have.
            if (qorvex::isDriveId(id)) canId_ = uint16_t(id);
            if (const auto rate = qorvex::baudrateFromBitsPerSecond(getU(reg::canBaudrate)))
                rate_ = int(*rate);
            // Both registers are rewritten from the kept values, so a refused id or rate reads
            // back as the old one.
            setU(reg::canId, canId_);
            setU(reg::canBaudrate, uint32_t(rate_) * 1000000u);
            break;
        }
        case reg::performReset:
            setU(reg::controlWord, 0);
            resetsSincePowerOn_ = 0;
            break;
        case reg::setZeroPosition:
            setF(reg::position, 0);
            setF(reg::reg0024, 0);
            positionTarget_ = 0;
            break;
        default: break;
    }
}

std::optional<Bytes> Drive::onBootloaderFrame(const uint8_t* data, size_t length) {
    switch (classifyBootStep(data, length)) {
        case BootStep::Init:
            // An Init with another start address is refused and leaves the upload state untouched;
            // an accepted one discards any image from an earlier upload.
            if (le32(data + 1) != kStartAddress) return kRefused;
            boot_ = Boot::Ready;
            image_.clear();
            page_.assign(kPageSize, 0);
            framesInPage_ = 0;
            pagesWritten_ = 0;
            uploadClean_ = true;
            imageVerified_ = false;
            ++initsAnswered_;
            return kOk;
        case BootStep::PageProg:
            // PageProg is refused only before Init; otherwise it restarts the page's frame count.
            if (boot_ == Boot::Waiting) return kRefused;
            boot_ = Boot::Programming;
            framesInPage_ = 0;
            return kOk;
        case BootStep::Data:
            // A Data frame outside a page, or a 33rd one, is refused and marks the upload unclean,
            // which later keeps imageVerified_ false; 32 frames of 64 bytes fill the 2048-byte
            // page.
            if (boot_ != Boot::Programming || framesInPage_ >= kFramesPerPage) {
                uploadClean_ = false;
                return kRefused;
            }
            std::copy(data, data + 64, page_.begin() + long(framesInPage_) * 64);
            ++framesInPage_;
            return kOk;
        case BootStep::Write: {
            // A page is kept only if complete and the CRC-32/MPEG-2 in the frame matches it;
            // either way the frame count resets for the next page.
            bool ok = boot_ == Boot::Programming && framesInPage_ == kFramesPerPage &&
                      le32(data + 1) == crc32Mpeg2(page_.data(), page_.size());
            framesInPage_ = 0;
            if (!ok) {
                ++pagesRefused_;
                uploadClean_ = false;
                return kRefused;
            }
            image_.insert(image_.end(), page_.begin(), page_.end());
            ++pagesWritten_;
            return kOk;
        }
        case BootStep::Boot:
            ++boots_;
            // Verified only if at least one page was written, no step was refused since Init, and
            // no page was left half filled.
            imageVerified_ = pagesWritten_ > 0 && uploadClean_ && framesInPage_ == 0;
            if (pagesWritten_ > 0 && config_.versionAfterUpdate)
                setU(reg::firmwareVersion, config_.versionAfterUpdate->value());
            mode_ = DriveMode::Application;
            boot_ = Boot::Waiting;
            resetsSincePowerOn_ = 0;
            return kOk;
        case BootStep::Reset:
        case BootStep::Other: break;
    }
    // The bootloader knows nothing else (register frames, reset requests): no answer.
    if (length == 5 && data[0] >= 0xA0 && data[0] <= 0xAF) return kRefused;
    return std::nullopt;
}

Bytes Drive::onUpdate(const uint8_t* record) {
    // The caller must supply a full 36-byte record.
    lastRecord_.assign(record, record + 36);
    ++updates_;
    const uint8_t frameId = record[3];
    const uint8_t* v = record + 5;  // six floats follow
    // The frame id decides which floats are read: 0x12 takes position, velocity and torque from
    // offsets 8, 12 and 16 of the floats.
    switch (frameId) {
        case 0x10: positionTarget_ = f32(v + 20); break;
        case 0x11: velocityTarget_ = f32(v + 20); break;
        case 0x12:
            positionTarget_ = f32(v + 8);
            velocityTarget_ = f32(v + 12);
            torqueSet_ = f32(v + 16);
            break;
        case 0x14:
            velocityTarget_ = f32(v + 0);
            positionTarget_ = f32(v + 4);
            torqueSet_ = f32(v + 8);
            break;
        default: break;  // poll frame, or a frame this model does not act on
    }

    // Motion runs only while the control word equals kEnable; otherwise velocity reads zero and
    // position holds.
    const bool enabled = le16(registerBytes(reg::controlWord).data()) == kEnable;
    const uint8_t controlMode = registerBytes(reg::controlMode)[0];
    float pos = getF(reg::position), vel = getF(reg::velocity);
    bool reached = false;
    if (enabled) {
        switch (controlMode) {
            case 1:
            case 7:
            case 3:
            case 4: {  // position and impedance modes
                // Position moves at most positionStep per record and velocity is the step just
                // taken: from 0 toward 1 with step 0.25, the fourth record reaches 1 and only it
                // sets reached.
                float next = stepToward(pos, positionTarget_, config_.positionStep);
                vel = next - pos;
                pos = next;
                reached = pos == positionTarget_;
                break;
            }
            case 2:
            case 8:  // velocity modes
                vel = stepToward(vel, velocityTarget_, config_.velocityStep);
                // Position integrates velocity with a fixed factor of 0.001 per record.
                pos += vel * 0.001f;
                reached = vel == velocityTarget_;
                break;
            default: break;
        }
        setF(reg::torque, torqueSet_);
    } else {
        vel = 0;
    }
    setF(reg::position, pos);
    setF(reg::velocity, vel);
    setF(reg::reg0024, pos);
    setF(reg::reg0023, vel);
    // The top bit of the status word reports the target reached; the other 15 bits keep what was
    // stored.
    uint16_t status =
        uint16_t((le16(registerBytes(reg::statusWord).data()) & 0x7FFF) | (reached ? 0x8000 : 0));
    setU(reg::statusWord, status);

    // The response holds the CAN id little-endian, the byte 32, the standard-response code, the
    // status word, the temperature rounded and clamped to 0..255, then five floats: position,
    // velocity, torque, position and velocity again.
    Bytes r(36, 0);
    r[0] = uint8_t(canId_);
    r[1] = uint8_t(canId_ >> 8);
    r[2] = 32;
    r[3] = kFrameStdResponse;
    r[4] = uint8_t(status);
    r[5] = uint8_t(status >> 8);
    float t = getF(reg::temperature);
    r[6] = uint8_t(std::clamp(std::lround(std::isfinite(t) ? t : 0.0f), 0L, 255L));
    const float fields[5] = {pos, vel, getF(reg::torque), pos, vel};
    for (int i = 0; i < 5; ++i) std::memcpy(&r[size_t(7 + 4 * i)], &fields[i], 4);
    return r;
}

// An unwritten register reads as zeros of its size, so a read never fails.
Bytes Drive::registerBytes(uint16_t reg) const {
    auto it = regs_.find(reg);
    if (it != regs_.end()) return it->second;
    return Bytes(registerSize(reg), 0);
}

void Drive::setRegisterBytes(uint16_t reg, const Bytes& value) {
    Bytes b(registerSize(reg), 0);
    // Values are cut or zero-padded to the register's size: four bytes written to a two-byte
    // register keep the first two.
    std::copy(value.begin(), value.begin() + long(std::min(value.size(), b.size())), b.begin());
    regs_[reg] = b;
}

float Drive::getF(uint16_t reg) const { return f32(registerBytes(reg).data()); }

void Drive::setF(uint16_t reg, float v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    setRegisterBytes(reg, b);
}

uint32_t Drive::getU(uint16_t reg) const {
    Bytes b = registerBytes(reg);
    uint32_t v = 0;
    // Reads at most four bytes, little-endian; a shorter register leaves the high bytes zero.
    for (size_t i = 0; i < b.size() && i < 4; ++i) v |= uint32_t(b[i]) << (8 * i);
    return v;
}

void Drive::setU(uint16_t reg, uint32_t v) {
    setRegisterBytes(reg, Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

DriveInfo Drive::info() const {
    DriveInfo d;
    d.config = config_;
    d.canId = canId_;
    d.rateMbps = rate_;
    d.mode = mode_;
    d.present = present_;
    d.resetRequests = resetRequests_;
    d.bootloaderEntries = bootloaderEntries_;
    d.initsAnswered = initsAnswered_;
    d.pagesWritten = pagesWritten_;
    d.pagesRefused = pagesRefused_;
    d.boots = boots_;
    d.imageVerified = imageVerified_;
    d.image = image_;
    d.updatesAnswered = updates_;
    d.lastCommandRecord = lastRecord_;
    return d;
}

}  // namespace detail
}  // namespace ksim
