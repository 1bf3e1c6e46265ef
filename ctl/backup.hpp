#pragma once
// Backups of a drive's configuration: which registers are configuration, the document
// that holds them, and the check of a document before anything is written back.
//
// Configuration is what a user sets and the drive keeps: the CAN time-out and termination,
// the current limit, the torque bandwidth, and the position, motion and acceleration
// limits. Commands (saveToFlash, ...) and measurements (position, temperature, status
// word, ...) are never part of a backup. The drive's CAN id and data rate are recorded
// for reference but not written back: restoring them would move the drive under the
// tool's feet ('tornelctl config --can-id/--can-rate' does that on purpose).

#include <string>
#include <vector>

#include "ctl/files.hpp"
#include "ctl/json.hpp"
#include "ctl/registers.hpp"

namespace tornelctl {

constexpr const char* kBackupFormat = "tornelctl-backup";
constexpr int kBackupVersion = 1;

// The configuration registers (those the register catalogue marks as backed up), in id
// order, the order backups list them.
const std::vector<const RegisterInfo*>& configurationRegisters();

// The backup document of drive `canId` with these values (one per configuration register).
Json backupDocument(uint16_t canId, const std::string& firmware, uint64_t canRateBitsPerSecond,
                    const std::vector<Value>& values);

// The values a backup document holds, in configurationRegisters() order (those it holds).
// Throws Failure (usage) naming what is wrong: not a backup, another format version, a
// register that is unknown or not configuration, a value of the wrong kind or range.
std::vector<Value> backupValues(const Json& document);
// A backup file is refused unread past this size.
constexpr std::size_t kBackupMaxBytes = 65536;
// Reads and checks a backup file (backupValues); `path` names it in messages. Refused
// too: a file larger than kBackupMaxBytes, a key given twice in one object. Throws
// Interrupted when a stop request ends the wait for a FIFO's writer.
std::vector<Value> readBackupFile(const std::string& path, const StopCheck& stopped);

}  // namespace tornelctl
