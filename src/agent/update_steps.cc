#include "agent/update_steps.h"

#include <string>

#include "agent/service_watch.h"

namespace ota {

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
  if (Status restored = device_.rollbackToBackup(update); !restored) {
    console_.write("回滚备份失败: " + restored.error().message + "\n");
    return false;
  }
  // A backup made by copying comes back without the execute bit.
  makeRunnable();
  return true;
}

bool UpdateSteps::makeExecutable() const {
  if (Status executable = device_.permiss(); !executable) {
    console_.write("设置可执行权限失败: " + executable.error().message + "\n");
    return false;
  }
  return true;
}

bool UpdateSteps::makeRunnable() const {
  // A file put back by copying, or one that could not be given its bits at its
  // promotion, has no execute bit: the service could not run it.
  if (Result<bool> executable = device_.hasExecuteBit(); executable && *executable) return true;
  return makeExecutable();
}

bool UpdateSteps::promoteDownload() const {
  if (Status promoted = device_.promoteTempToFinal(); !promoted) {
    console_.write("替换正式文件失败: " + promoted.error().message + "\n");
    return false;
  }
  return true;
}

void UpdateSteps::removeDownload() const {
  if (Status removed = device_.removeDownload(); !removed) {
    console_.write("删除临时文件失败: " + removed.error().message + "\n");
  }
}

bool UpdateSteps::restartService() const {
  if (Status started = service_.startCarStartService(); !started) {
    console_.write("启动 carstart.service 失败: " + started.error().message + "\n");
    return false;
  }
  return true;
}

bool UpdateSteps::restartOnNewExecutable() const {
  return restartService() && restartedServiceRuns(service_, console_, clock_);
}

bool UpdateSteps::recordVersion(std::string_view version) const {
  if (Status recorded = device_.writeVersionToConf(version); !recorded) {
    console_.write("写入版本号配置文件出错: " + recorded.error().message + "\n");
    return false;
  }
  return true;
}

void UpdateSteps::endUpdate(bool settled) const {
  if (!settled) return;
  if (Status removed = device_.removeUpdateRecord(); !removed) {
    console_.write("删除更新记录出错: " + removed.error().message + "\n");
  }
}

}  // namespace ota
