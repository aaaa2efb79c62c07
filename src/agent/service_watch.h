// Whether the managed service really runs on the executable it was just
// restarted on. A restart that returned success says little: a simple unit
// counts as started once its process is forked, even when the executable then
// cannot run or exits at once. So the unit is watched through a health window:
// it must still be active at the end, in the same run that the restart began.
#pragma once

#include "agent/device.h"
#include "clock.h"
#include "console.h"

namespace ota {

// Called right after a restart that succeeded; sleeps through the health window.
// Returns false, after one line saying what was seen, when the unit was not
// active at the end of the window or not in the run it had right after the
// restart (it failed, is restarting, or was restarted meanwhile). When its state
// cannot be read at the end nothing is printed and true is returned: the
// restart's own result then decides. When only the read right after the
// restart failed, the end state alone decides (the runs cannot be compared).
bool restartedServiceRuns(ManagedService& service, Console& console, Clock& clock);

// The same for a service not restarted just now, whose state atStart was read
// at the start of the window (or could not be).
bool serviceRunsThroughWindow(ManagedService& service, Console& console, Clock& clock,
                              const Result<UnitState>& atStart);

}  // namespace ota
