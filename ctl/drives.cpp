#include "ctl/drives.hpp"

#include <qorvex/upload/flash_job.hpp>

#include "ctl/options.hpp"
#include "ctl/status.hpp"

namespace tornelctl {
namespace {

constexpr int kListAttempts = 5;

}  // namespace

std::optional<qorvex::version_ut> readFirmware(qorvex::Kestrix& kestrix, uint16_t canId) {
    return qorvex::readDriveVersion(kestrix, canId);
}

qorvex::version_ut requireDrive(qorvex::Kestrix& kestrix, uint16_t canId) {
    const auto version = readFirmware(kestrix, canId);
    if (!version)
        throw operationFailed(
            "drive " + std::to_string(canId) + " did not answer at " +
            rateText(kestrix.getCurrentBaudrate()) +
            " (is it on and at that rate? 'tornelctl list --scan' looks at every rate)");
    return *version;
}

qorvex::version_ut listDrive(qorvex::Kestrix& kestrix, uint16_t canId) {
    const qorvex::version_ut version = requireDrive(kestrix, canId);
    // The adapter has 2 ms to acknowledge a drive-add, which a busy host can miss though
    // the adapter took the drive; it keeps an id once however often it is added, and
    // the library lists the drive only once acknowledged.
    for (int attempt = 0; attempt < kListAttempts; ++attempt)
        if (kestrix.addTornel(canId, false)) return version;
    throw operationFailed("the adapter did not take drive " + std::to_string(canId) +
                          " on its drive list");
}

std::string versionText(const qorvex::version_ut& version) {
    return qorvex::getVersionString(version);
}

bool versionAccepted(qorvex::Kestrix& kestrix, const qorvex::version_ut& version) {
    return version.i >= kestrix.tornelCompatibleVersion.i;
}

std::string versionRemark(qorvex::Kestrix& kestrix, const qorvex::version_ut& version) {
    const qorvex::version_ut& needed = kestrix.tornelCompatibleVersion;
    if (!versionAccepted(kestrix, version))
        return "older than " + versionText(needed) + ": update it ('tornelctl flash')";
    if (version.major > needed.major || version.minor > needed.minor)
        return "newer than this library knows (" + std::to_string(needed.major) + "." +
               std::to_string(needed.minor) + "): some features may not work";
    return "";
}

}  // namespace tornelctl
