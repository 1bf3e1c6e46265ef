/*
 * Wraps the library's calls for a single drive so that commands share one wording of failure.
 * readFirmware asks the drive, requireDrive turns no answer into a Failure naming the drive and
 * the adapter's current rate, and listDrive then also puts the drive on the adapter's list.
 */
#include "ctl/drives.hpp"

#include <qorvex/driver/kestrix.hpp>

#include "ctl/options.hpp"
#include "ctl/status.hpp"

namespace tornelctl {

std::optional<qorvex::version_ut> readFirmware(qorvex::Kestrix& kestrix, uint16_t canId) {
    return qorvex::readDriveFirmware(kestrix, canId);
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
    // The version read above is returned only once the adapter took the drive; otherwise this
    // throws.
    if (qorvex::addTornelRetrying(kestrix, canId, false)) return version;
    throw operationFailed("the adapter did not take drive " + std::to_string(canId) +
                          " on its drive list");
}

std::string versionText(const qorvex::version_ut& version) {
    return qorvex::getVersionString(version);
}

qorvex::DriveFirmwareCheck checkFirmware(qorvex::Kestrix& kestrix,
                                         const qorvex::version_ut& version) {
    qorvex::DriveFirmwareCheck check =
        qorvex::checkDriveFirmware(version, kestrix.tornelCompatibleVersion);
    // Only an outdated verdict gets the flash hint added to the library's own remark.
    if (check.kind == qorvex::DriveFirmware_E::OUTDATED) check.remark += " ('tornelctl flash')";
    return check;
}

}  // namespace tornelctl
