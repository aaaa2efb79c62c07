// The four privileged commands of the agent, each run through sudo, each within
// the limits given: one that runs longer is ended and fails.
#pragma once

#include <string>

#include "console.h"
#include "error.h"
#include "system/subprocess.h"

namespace ota {

// sudo systemctl stop carstart.service
Status stopCarStartService(Console& console, const ProcessLimits& limits);
// sudo systemctl restart carstart.service
Status startCarStartService(Console& console, const ProcessLimits& limits);
// sudo chmod +x <executable>
Status permiss(Console& console, const ProcessLimits& limits, const std::string& executablePath);
// sudo reboot
Status execReboot(Console& console, const ProcessLimits& limits);

}  // namespace ota
