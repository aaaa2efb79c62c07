// The three privileged commands of the agent, each run through sudo. The
// execute bit of the managed executable needs none: the agent sets it as its own
// account (store/execute_bit.h).
#pragma once

#include "console.h"
#include "error.h"

namespace ota {

// sudo systemctl stop carstart.service
Status stopCarStartService(Console& console);
// sudo systemctl restart carstart.service
Status startCarStartService(Console& console);
// sudo reboot
Status execReboot(Console& console);

}  // namespace ota
