// Putting the saved executable back when a plain roll-back cannot: the backup
// lies on another file system, or a backup was cut short between its two
// renames and left the executable under its staging name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "store/update_record.h"

namespace ota {

// Puts back what the update under way moved out of downloadPath: the backup
// named after update.installed, moved back as rollbackToBackup does. When the
// rename crosses file systems the backup is copied to tempDownloadPath,
// flushed, renamed onto downloadPath and then removed. When no backup of that
// name exists and nothing is at downloadPath, the staging file the update's
// backup was cut short with is moved back instead (stagingFileOf). Otherwise
// the roll-back's own failure is returned.
Status restoreBackup(const std::string& downloadPath, const std::string& tempDownloadPath,
                     const std::string& backupDir, const UpdateRecord& update);

// The staging file of the update under way in backupDir, as a full path; empty
// when there is none. The record names it; a record of an earlier agent names
// none, and then the newest staging file (by the number in its name) named at
// update.started or later is taken: one of an earlier attempt may be a copy
// cut short.
std::string stagingFileOf(const std::string& backupDir, const UpdateRecord& update);

// True when path is a file whose owner may execute it.
Result<bool> hasExecuteBit(const std::string& path);

}  // namespace ota
