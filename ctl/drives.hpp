#pragma once
// What several commands do with one drive: find out that it answers and which firmware
// it runs, put it on the adapter's drive list, and say whether the library accepts it.
// The rules themselves (the retry, the acceptance and its remark) are the library's.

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
// The library's verdict on the drive's firmware, with the remark worded for this tool
// (an outdated one names 'tornelctl flash').
qorvex::DriveFirmwareCheck checkFirmware(qorvex::Kestrix& kestrix,
                                         const qorvex::version_ut& version);

}  // namespace tornelctl
