// Whether the managed service really runs on the executable it was just
// restarted on. A restart that returned success says little: a simple unit
// counts as started once its process is forked, even when the executable then
// cannot run or exits at once. So the unit is watched through a health window:
// it must still be active at the end, in the same run that the restart began.
#pragma once

#include <cstdint>
#include <functional>

#include "clock.h"
#include "console.h"
#include "error.h"
#include "system/unit_state.h"

namespace ota {

struct ServiceWatch {
  // The managed unit as the service manager sees it; a failure when that
  // cannot be told (no service manager, no bus, no such unit).
  std::function<Result<UnitState>()> readState;
  // How long the restarted service must stay up, in seconds of the wait unit.
  std::int64_t healthSeconds = 3;
};

// Called right after a restart that succeeded; sleeps through the health window.
// Returns false, after one line saying what was seen, when the unit was not
// active at the end of the window or not in the run it had right after the
// restart (it failed, is restarting, or was restarted meanwhile). When its state
// cannot be read at either end nothing is printed and true is returned: the
// restart's own result then decides.
bool restartedServiceRuns(const ServiceWatch& watch, Console& console, Clock& clock);

}  // namespace ota
