// Putting the saved executable back when a plain roll-back cannot: the backup
// lies on another file system, or a backup was cut short between its two
// renames and left the executable under its staging name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace ota {

// Moves the backup named after version back onto downloadPath, as
// rollbackToBackup does. When the rename crosses file systems the backup is
// copied to tempDownloadPath, flushed, renamed onto downloadPath and then
// removed. When no backup of that name exists and nothing is at downloadPath,
// the newest staging file "main_<digits>.tmp" in backupDir made by the update
// under way (named at stagedSince or later, in nanoseconds since the Unix
// epoch) is moved back instead: one from an earlier attempt may be a copy cut
// short. Otherwise the roll-back's own failure is returned.
Status restoreBackup(const std::string& downloadPath, const std::string& tempDownloadPath,
                     const std::string& backupDir, std::string_view version,
                     std::int64_t stagedSince);

// The newest staging file in backupDir (by the number in its name) named at
// stagedSince or later, as a full path; empty when there is none.
std::string newestStagingFile(const std::string& backupDir, std::int64_t stagedSince);

// True when path is a file whose owner may execute it.
Result<bool> hasExecuteBit(const std::string& path);

}  // namespace ota
