// The agent's main loop: one version query per cycle, and an update when the
// server's version differs from the installed one and the answer names a
// package to install.
#pragma once

#include <string>

#include "agent/device.h"
#include "agent/protocol/exchange.h"
#include "agent/protocol/records.h"
#include "agent/retry_back_off.h"
#include "clock.h"
#include "console.h"
#include "error.h"
#include "stop_request.h"

namespace ota {

// How long the loop waits after an update procedure before its next cycle.
enum class NextWait {
  kShort,  // only the 10 s at the start of every cycle
  // The same, after an update that installed its release (only the reboot was
  // refused, or only the version of the executable in place recorded): the
  // back-off starts over.
  kUpdated,
  kLong,  // 1800 s first
  // The update failed (the stop, a step after it, or the recording of its
  // version): the short wait after a first failure, growing while updates
  // keep failing (RetryBackOff).
  kBackOff,
};

// The update procedure the loop runs for a version that differs.
class Update {
 public:
  virtual ~Update() = default;
  // From the installed version to the one the server's answer record names.
  virtual NextWait run(const std::string& lastVersion, const ResponseData& answer) = 0;
  // Before each query: restarts a service an earlier update left down. Returns
  // false while it still could not be restarted; the loop then waits its
  // back-off and asks nothing.
  virtual bool restartIfLeftDown() = 0;
  // The answered version is the installed one: whatever was kept for another
  // release goes.
  virtual void upToDate() = 0;
};

struct PollingLoop {
  std::string deviceId;
  // Its version record gives the installed version; its backup directory says
  // which versions can name a backup.
  DeviceDirectory& device;
  UpdateServer& server;
  Update& update;
  Console& console;
  // Its waits between cycles and before a retry end on a stop request.
  Clock& clock;
  // Once requested, the cycle ends at its next step, silently: a query under
  // way is abandoned, and no update starts. nullptr: never.
  const StopRequest* stop = nullptr;
};

// One cycle: wait, restart a service left down, read the installed version,
// query, and either report, wait long for an up-to-date device, or run the
// update. retries carries the failures from one cycle to the next.
void runPollingCycle(const PollingLoop& loop, RetryBackOff& retries);

// Runs cycles, starting with no failed update, until a stop is requested.
void runPollingLoop(const PollingLoop& loop);

}  // namespace ota
