// The three privileged commands of the agent, each run through sudo, each within
// the limits given: one that runs longer is ended and fails. The execute bit of
// the managed executable needs none: the agent sets it as its own account
// (store/execute_bit.h).
#pragma once

#include <string>

#include "console.h"
#include "error.h"
#include "system/subprocess.h"

namespace ota {

// sudo systemctl stop <unit> (the agent's unit is carstart.service)
Status stopCarStartService(Console& console, const std::string& unit, const ProcessLimits& limits);
// sudo systemctl restart <unit>
Status startCarStartService(Console& console, const std::string& unit, const ProcessLimits& limits);
// sudo reboot
Status execReboot(Console& console, const ProcessLimits& limits);

}  // namespace ota
