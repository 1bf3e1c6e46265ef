#pragma once
// What several commands do with one drive: find out that it answers and which firmware
// it runs, put it on the adapter's drive list, and say whether the library accepts it.

#include <cstdint>
#include <optional>
#include <string>

#include <qorvex/driver/kestrix.hpp>

namespace tornelctl {

// The drive's firmware version, read from its register; nullopt when it did not answer.
std::optional<qorvex::version_ut> readFirmware(qorvex::Kestrix& kestrix, uint16_t canId);
// The same, or Failure (status 1) saying that the drive did not answer at the adapter's
// rate.
qorvex::version_ut requireDrive(qorvex::Kestrix& kestrix, uint16_t canId);
// requireDrive, then the drive on the adapter's list (needed by the commands that use the
// drive's record). Throws Failure (status 1).
qorvex::version_ut listDrive(qorvex::Kestrix& kestrix, uint16_t canId);

std::string versionText(const qorvex::version_ut& version);
// Whether the library works with this firmware: not older than it needs.
bool versionAccepted(qorvex::Kestrix& kestrix, const qorvex::version_ut& version);
// Why a version is worth a remark ("older than 2.4.0: update it"), empty when not.
std::string versionRemark(qorvex::Kestrix& kestrix, const qorvex::version_ut& version);

}  // namespace tornelctl
