// One process at a time on a directory.
#pragma once

#include <string>

#include "error.h"
#include "fd.h"

namespace ota {

// Takes an exclusive lock on the directory itself (flock on a descriptor of
// it): nothing is created, and the lock ends with the descriptor, however the
// process ends. The descriptor is not passed on to the programs the process
// starts, so none of them can keep the lock after it. Fails "lock <path>: ..."
// with code EWOULDBLOCK while another process holds it, and "open <path>: ..."
// with the open's errno (ENOENT when there is no such directory).
Result<Fd> lockDirectory(const std::string& path);

}  // namespace ota
