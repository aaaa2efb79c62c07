#include "agent/service_watch.h"

#include <string>

namespace ota {

bool restartedServiceRuns(ManagedService& service, Console& console, Clock& clock) {
  Result<UnitState> started = service.readUnitState();
  clock.sleepSeconds(service.healthSeconds());
  if (!started) return true;
  Result<UnitState> now = service.readUnitState();
  if (!now) return true;

  const bool sameRun = now->invocationId == started->invocationId;
  if (now->activeState == "active" && sameRun) return true;
  console.write(std::string("carstart.service 未能在新版本上持续运行: ") +
                (sameRun ? "" : "期间被重新启动，") + "状态 " + now->activeState + "/" +
                now->subState + "，结果 " + now->result + "\n");
  return false;
}

}  // namespace ota
