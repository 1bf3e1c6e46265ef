/*
 * Converts CAN-FD data rates between names, Mbps and bit/s by scanning kBaudrates. It also judges
 * a drive's firmware version against the library's compatible one and turns the verdict into an
 * accepted flag and a remark.
 */
#include <qorvex/driver/kestrix_types.hpp>

namespace qorvex {

std::optional<KestrixBaudrate_E> baudrateFromName(std::string_view name) {
    for (const KestrixBaudrate_E rate : kBaudrates)
        if (name == baudrateName(rate)) return rate;
    return std::nullopt;
}

std::string baudrateName(KestrixBaudrate_E rate) {
    return std::to_string(static_cast<int>(rate)) + "M";
}

std::optional<KestrixBaudrate_E> baudrateFromMbps(long long mbps) {
    for (const KestrixBaudrate_E rate : kBaudrates)
        if (mbps == static_cast<long long>(rate)) return rate;
    return std::nullopt;
}

std::optional<KestrixBaudrate_E> baudrateFromBitsPerSecond(unsigned long long bits) {
    constexpr unsigned long long kPerMbps = 1000000;
    // A count that is not a whole number of megabits is no rate: 1500000 gives nullopt, while
    // 5000000 becomes 5 and then BAUD_5M.
    if (bits % kPerMbps != 0) return std::nullopt;
    return baudrateFromMbps(static_cast<long long>(bits / kPerMbps));
}

DriveFirmware_E classifyDriveFirmware(const version_ut& drive, const version_ut& compatible) {
    // The whole number is compared first, so drive 2.3.9 against 2.4.0 is outdated before major or
    // minor are looked at.
    if (drive.i < compatible.i) return DriveFirmware_E::OUTDATED;
    if (drive.major > compatible.major || drive.minor > compatible.minor)
        return DriveFirmware_E::FUTURE;
    return DriveFirmware_E::COMPATIBLE;
}

DriveFirmwareCheck checkDriveFirmware(const version_ut& drive, const version_ut& compatible) {
    DriveFirmwareCheck check;
    check.kind = classifyDriveFirmware(drive, compatible);
    switch (check.kind) {
        case DriveFirmware_E::OUTDATED:
            check.accepted = false;
            check.remark = "older than " + getVersionString(compatible) + ": update it";
            break;
        // A future version leaves accepted true; only the remark warns.
        case DriveFirmware_E::FUTURE:
            check.remark = "newer than this library knows (" + std::to_string(compatible.major) +
                           "." + std::to_string(compatible.minor) +
                           "): some features may not work";
            break;
        case DriveFirmware_E::COMPATIBLE: break;
    }
    return check;
}

}  // namespace qorvex
