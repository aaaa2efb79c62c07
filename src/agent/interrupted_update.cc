#include "agent/interrupted_update.h"

namespace ota {

namespace {

// Returns whether an executable is at downloadPath afterwards.
bool putExecutableBack(const UpdatePaths& paths, const RecoveryOperations& ops, Console& console) {
  Result<bool> present = ops.pathExists(paths.downloadPath);
  if (!present) {
    console.write("检查文件 " + paths.downloadPath + " 时出错: " + present.error().message + "\n");
    return false;
  }
  if (*present) return true;

  // The backup is named after the version recorded before the update; an
  // unreadable record is reported by the polling loop on every cycle.
  Result<std::string> version = ops.readInstalledVersion();
  if (!version) return false;
  if (Status restored = ops.restoreBackup(paths.downloadPath, paths.backupDir, *version);
      !restored) {
    console.write("文件 " + paths.downloadPath +
                  " 不存在，无法从备份恢复: " + restored.error().message + "\n");
    return false;
  }
  console.write("文件 " + paths.downloadPath + " 不存在，已从备份恢复\n");
  return true;
}

}  // namespace

void recoverInterruptedUpdate(const UpdatePaths& paths, const RecoveryOperations& ops,
                              Console& console) {
  if (putExecutableBack(paths, ops, console)) {
    // A download promoted by an agent killed before its chmod, or a backup put
    // back by copying, has no execute bit; the service could not run it.
    if (Result<bool> executable = ops.hasExecuteBit(paths.downloadPath);
        executable && !*executable) {
      if (Status made = ops.makeExecutable(); !made) {
        console.write("设置可执行权限失败: " + made.error().message + "\n");
      }
    }
  }
  // An agent killed while the service was stopped leaves no trace on disk, so
  // the service is started every time; one that runs is left alone.
  if (Status started = ops.ensureServiceRunning(); !started) {
    console.write("启动 carstart.service 失败: " + started.error().message + "\n");
  }
}

}  // namespace ota
