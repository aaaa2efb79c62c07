// Moving the installed executable into the backup directory, putting a verified
// download in its place, and moving a backup back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

#include "console.h"
#include "error.h"

namespace ota {

// "main_" followed by version, with every "/" replaced by "_".
std::string backupName(std::string_view version);

// Whether backupName(version), and that name followed by ".tmp", can be file
// names in backupDir (or, while it does not exist, its nearest existing
// parent): no NUL byte, and no longer than that file system allows. A version
// that fails could be installed but never backed up.
bool canNameBackup(const std::string& backupDir, std::string_view version);

// The staging file name "main_<number>.tmp".
std::string stagingName(std::int64_t number);
// Whether name is that of a staging file, "main_<digits>.tmp".
bool isStagingName(std::string_view name);
// The names of the staging files in backupDir, in no order; none when it
// cannot be read.
std::vector<std::string> stagingFileNames(const std::string& backupDir);

// Moves downloadPath into backupDir under backupName(version), through the
// staging file named staging (a stagingName(), which the update's record gave
// before anything was touched); copies when the rename fails. The staging
// files of earlier attempts are removed first (the executable is in
// place, so none of them is needed). A copy that fails part-way is removed
// again; a finished copy is flushed, with its directory, before downloadPath
// is removed. Both directories are flushed before the rename to the backup
// name. The write probe has no name where the file system allows it.
Status backupCurrentVersion(const std::string& downloadPath, const std::string& backupDir,
                            std::string_view version, const std::string& staging);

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
