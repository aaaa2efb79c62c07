// Moving the installed executable into the backup directory, putting a verified
// download in its place, and moving a backup back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "console.h"
#include "error.h"

namespace ota {

// "main_" followed by version, with every "/" replaced by "_".
std::string backupName(std::string_view version);

// Whether name is that of a staging file, "main_<digits>.tmp".
bool isStagingName(std::string_view name);
// The names of the staging files in backupDir, in no order; none when it
// cannot be read.
std::vector<std::string> stagingFileNames(const std::string& backupDir);

// Moves downloadPath into backupDir under backupName(version), through a
// staging file "main_<nanoseconds>.tmp"; copies when the rename fails. The
// staging files of earlier attempts are removed first (the executable is in
// place, so none of them is needed). A copy that fails part-way is removed
// again; a finished copy is flushed, with its directory, before downloadPath
// is removed.
Status backupCurrentVersion(const std::string& downloadPath, const std::string& backupDir,
                            std::string_view version, Clock& clock);

// Writes the whole of src as the whole of dst (0644, or truncated), flushed,
// piece by piece: an executable of any size is copied in the same memory.
Status copyFile(const std::string& src, const std::string& dst);

// Moves the backup named after version back onto downloadPath.
Status rollbackToBackup(const std::string& downloadPath, const std::string& backupDir,
                        std::string_view version);

// Gives tempPath its execute bits (when it is the agent's own regular file),
// flushes it, renames it onto finalPath and prints
// "已将临时文件 %s 转为正式文件 %s\n".
Status promoteTempToFinal(const std::string& tempPath, const std::string& finalPath,
                          Console& console);

}  // namespace ota
