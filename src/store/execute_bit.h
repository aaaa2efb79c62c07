// Giving the managed executable its execute bits as the agent's own account.
// The agent owns every file it puts in place (the download it writes, the
// backups it renames or copies), so it needs no root for this; and the change is
// made on a descriptor opened without following a link, so no link in the device
// directory can turn it onto another file.
#pragma once

#include <string>

#include "console.h"
#include "error.h"

namespace ota {

// Adds the owner's execute bit and that of every class that may read the file:
// what `chmod +x` adds to a file the agent created under its own umask. fd is
// open on path, which must be a regular file. A file that has the bits already
// is left as it is; one of another account that lacks them fails (the agent
// gives no file of anyone else its bits).
Status addExecuteBits(int fd, const std::string& path);

// Opens path without following a symbolic link (a link fails) and adds the
// execute bits to the regular file there.
Status setExecuteBits(const std::string& path);

// Makes the managed executable executable: prints "命令执行成功" once it has its
// execute bits, otherwise fails with "执行命令出错: <reason>".
Status permiss(Console& console, const std::string& executablePath);

}  // namespace ota
