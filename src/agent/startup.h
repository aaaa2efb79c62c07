// Start-up: waiting for the device identity.
#pragma once

#include <optional>
#include <string>

#include "clock.h"
#include "console.h"

namespace ota {

// Reads the identity file until it can be read and holds at least one byte,
// reporting every failed attempt and waiting before the next one; then
// announces the identity and returns it exactly as read (never trimmed).
// std::nullopt when a stop request ended a wait.
std::optional<std::string> waitForDeviceIdentity(const std::string& filePath, Console& console,
                                                 Clock& clock);

}  // namespace ota
