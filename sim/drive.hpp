#pragma once
// One simulated drive: register store, running firmware, bootloader and motion model.
// Not thread-safe by itself; the Simulator's mutex guards every drive.

#include <map>
#include <optional>

#include "sim/simulator.hpp"

namespace ksim {
namespace detail {

class Drive {
public:
    explicit Drive(const DriveConfig& config);

    uint16_t canId() const { return canId_; }
    bool present() const { return present_; }
    void setPresent(bool p) { present_ = p; }
    DriveMode mode() const { return mode_; }
    // The drive hears and answers CAN frames at this data rate.
    bool answersAt(int rateMbps) const;
    // Discovery only finds running firmware.
    bool answersDiscovery(int rateMbps) const;

    // Handles the data of one CAN frame; the drive's answer data, or nothing.
    std::optional<Bytes> onFrame(const uint8_t* data, size_t length);
    // One update-loop command record in, one standard response record out.
    Bytes onUpdate(const uint8_t* record);
    void powerCycle();

    Bytes registerBytes(uint16_t reg) const;
    void setRegisterBytes(uint16_t reg, const Bytes& value);
    const std::vector<RegisterAccess>& writes() const { return writes_; }
    const std::vector<RegisterAccess>& reads() const { return reads_; }
    DriveInfo info() const;

private:
    std::optional<Bytes> onApplicationFrame(const uint8_t* data, size_t length);
    std::optional<Bytes> onBootloaderFrame(const uint8_t* data, size_t length);
    void runCommand(uint16_t reg);
    void enterBootloader();
    float getF(uint16_t reg) const;
    void setF(uint16_t reg, float v);
    uint32_t getU(uint16_t reg) const;
    void setU(uint16_t reg, uint32_t v);

    enum class Boot { Waiting, Ready, Programming };

    DriveConfig config_;
    uint16_t canId_;
    int rate_;
    bool present_;
    DriveMode mode_;
    std::map<uint16_t, Bytes> regs_;
    std::vector<RegisterAccess> writes_;
    std::vector<RegisterAccess> reads_;
    unsigned resetsSincePowerOn_ = 0;
    unsigned resetRequests_ = 0;
    unsigned bootloaderEntries_ = 0;
    unsigned initsAnswered_ = 0;
    unsigned pagesRefused_ = 0;
    unsigned boots_ = 0;
    // Bootloader upload state.
    Boot boot_ = Boot::Waiting;
    Bytes page_;
    unsigned framesInPage_ = 0;
    Bytes image_;
    unsigned pagesWritten_ = 0;
    bool uploadClean_ = false;
    bool imageVerified_ = false;
    // Motion targets from update records.
    float positionTarget_ = 0;
    float velocityTarget_ = 0;
    float torqueSet_ = 0;
    uint64_t updates_ = 0;
    Bytes lastRecord_;
};

}  // namespace detail
}  // namespace ksim
