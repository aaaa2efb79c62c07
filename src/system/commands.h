// The privileged commands of the agent, each run through sudo: the four of an
// update, and the start that brings the service up when the agent starts.
#pragma once

#include <string>

#include "console.h"
#include "error.h"

namespace ota {

// sudo systemctl stop carstart.service
Status stopCarStartService(Console& console);
// sudo systemctl restart carstart.service
Status startCarStartService(Console& console);
// sudo systemctl start carstart.service: starts the service unless it runs
// already (a running service is left alone, unlike a restart).
Status ensureCarStartServiceRunning(Console& console);
// sudo chmod +x <executable>
Status permiss(Console& console, const std::string& executablePath);
// sudo reboot
Status execReboot(Console& console);

}  // namespace ota
