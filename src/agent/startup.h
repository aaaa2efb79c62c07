// Start-up: the device directory's lock, then the device identity.
#pragma once

#include <optional>
#include <string>

#include "clock.h"
#include "console.h"
#include "fd.h"

namespace ota {

// Takes the lock of the device directory before anything in it is read, so
// that a second agent started on it while one runs (by hand, beside the unit)
// ends at once. While the directory is missing or cannot be opened, it waits
// as for a missing or unreadable identity file (which lies inside it), with
// the same lines. Returns the lock, to be held for the process's life; nothing
// when another process holds it, after one line on errors, or when a stop
// request ended a wait.
std::optional<Fd> lockDeviceDirectory(const std::string& deviceDir, Console& console,
                                      Console& errors, Clock& clock);

// Reads the identity file until it can be read and holds at least one byte,
// reporting every failed attempt and waiting before the next one; then
// announces the identity and returns it exactly as read (never trimmed).
// std::nullopt when a stop request ended a wait.
std::optional<std::string> waitForDeviceIdentity(const std::string& filePath, Console& console,
                                                 Clock& clock);

}  // namespace ota
