// The four privileged commands of the agent, each run through sudo.
#pragma once

#include <string>

#include "console.h"
#include "error.h"

namespace ota {

// sudo systemctl stop carstart.service
Status stopCarStartService(Console& console);
// sudo systemctl restart carstart.service
Status startCarStartService(Console& console);
// sudo chmod +x <executable>
Status permiss(Console& console, const std::string& executablePath);
// sudo reboot
Status execReboot(Console& console);

}  // namespace ota
