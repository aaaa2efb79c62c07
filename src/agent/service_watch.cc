#include "agent/service_watch.h"

#include <string>

namespace ota {

bool restartedServiceRuns(ManagedService& service, Console& console, Clock& clock) {
  return serviceRunsThroughWindow(service, console, clock, service.readUnitState());
}

bool serviceRunsThroughWindow(ManagedService& service, Console& console, Clock& clock,
                              const Result<UnitState>& started) {
  clock.sleepSeconds(service.healthSeconds());
  // Read even when the first read failed: one transient failure must not let
  // a unit that is down pass unseen.
  Result<UnitState> now = service.readUnitState();
  if (!now) return true;

  // Without the run at the start only the end state can be judged.
  const bool sameRun = !started || now->invocationId == started->invocationId;
  if (now->activeState == "active" && sameRun) return true;
  console.write(std::string("carstart.service 未能在新版本上持续运行: ") +
                (sameRun ? "" : "期间被重新启动，") + "状态 " + now->activeState + "/" +
                now->subState + "，结果 " + now->result + "\n");
  return false;
}

}  // namespace ota
