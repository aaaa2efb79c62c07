#include "agent/update_steps.h"

#include <string>
#include <string_view>

#include "agent/service_watch.h"

namespace ota {

namespace {

// Prints a failed step's line, its prefix then the failure; whether the step succeeded.
bool succeeded(Console& console, const Status& step, std::string_view failurePrefix) {
  if (step) return true;
  console.write(std::string(failurePrefix) + step.error().message + "\n");
  return false;
}

}  // namespace

UpdateSteps::UpdateSteps(DeviceDirectory& device, ManagedService& service, Console& console,
                         Clock& clock)
    : device_(device), service_(service), console_(console), clock_(clock) {}

std::optional<bool> UpdateSteps::executablePresent() const {
  Result<bool> present = device_.executableExists();
  if (!present) {
    console_.write("检查文件 " + device_.paths().downloadPath +
                   " 时出错: " + present.error().message + "\n");
    return std::nullopt;
  }
  return *present;
}

bool UpdateSteps::putBackupBack(const UpdateRecord& update) const {
  if (!succeeded(console_, device_.rollbackToBackup(update), "回滚备份失败: ")) return false;
  // A backup made by copying comes back without the execute bit.
  makeRunnable();
  return true;
}

bool UpdateSteps::makeExecutable() const {
  return succeeded(console_, device_.permiss(), "设置可执行权限失败: ");
}

bool UpdateSteps::makeRunnable() const {
  // A file put back by copying, or one that could not be given its bits at its
  // promotion, has no execute bit: the service could not run it.
  if (Result<bool> executable = device_.hasExecuteBit(); executable && *executable) return true;
  return makeExecutable();
}

bool UpdateSteps::promoteDownload() const {
  return succeeded(console_, device_.promoteTempToFinal(), "替换正式文件失败: ");
}

void UpdateSteps::removeDownload() const {
  (void)succeeded(console_, device_.removeDownload(), "删除临时文件失败: ");
}

void UpdateSteps::removePatch() const {
  (void)succeeded(console_, device_.removePatch(), "删除临时文件失败: ");
}

bool UpdateSteps::restartService() const {
  serviceLeftDown_ =
      !succeeded(console_, service_.startCarStartService(), "启动 carstart.service 失败: ");
  return !serviceLeftDown_;
}

bool UpdateSteps::restartOnNewExecutable() const {
  return restartService() && restartedServiceRuns(service_, console_, clock_);
}

bool UpdateSteps::runsInPlace() const {
  Result<UnitState> state = service_.readUnitState();
  // A state that cannot be read does not say that the service is down.
  if (state && state->activeState != "active") return restartOnNewExecutable();
  return serviceRunsThroughWindow(service_, console_, clock_, state);
}

bool UpdateSteps::recordVersion(std::string_view version) const {
  return succeeded(console_, device_.writeVersionToConf(version), "写入版本号配置文件出错: ");
}

void UpdateSteps::endUpdate(bool settled) const {
  if (!settled) return;
  (void)succeeded(console_, device_.removeUpdateRecord(), "删除更新记录出错: ");
}

}  // namespace ota
