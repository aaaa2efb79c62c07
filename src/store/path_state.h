// File-system checks of the update procedure: whether the executable is there,
// and removing a leftover download.
#pragma once

#include <string>

#include "error.h"

namespace ota {

// True when path exists, false when it does not (ENOENT); any other stat
// failure is returned ("stat <path>: <reason>").
Result<bool> pathExists(const std::string& path);

// Removes the file at path; a file that is already gone counts as removed.
Status removeIfPresent(const std::string& path);

}  // namespace ota
