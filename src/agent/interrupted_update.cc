#include "agent/interrupted_update.h"

namespace ota {

namespace {

// Whether an executable is at downloadPath; std::nullopt when that cannot be told.
std::optional<bool> executablePresent(const UpdatePaths& paths, const RecoveryOperations& ops,
                                      Console& console) {
  Result<bool> present = ops.pathExists(paths.downloadPath);
  if (!present) {
    console.write("检查文件 " + paths.downloadPath + " 时出错: " + present.error().message + "\n");
    return std::nullopt;
  }
  return *present;
}

// The backup is named after the version installed when the update began.
bool restoreFromBackup(const UpdatePaths& paths, const UpdateRecord& update,
                       const RecoveryOperations& ops, Console& console) {
  if (Status restored = ops.restoreBackup(paths.downloadPath, paths.backupDir, update); !restored) {
    console.write("文件 " + paths.downloadPath +
                  " 不存在，无法从备份恢复: " + restored.error().message + "\n");
    return false;
  }
  console.write("文件 " + paths.downloadPath + " 不存在，已从备份恢复\n");
  return true;
}

// With nothing to put back, a download that has the answered digest was
// verified and is the new executable.
bool promoteVerifiedDownload(const UpdatePaths& paths, const UpdateRecord& update,
                             const RecoveryOperations& ops, Console& console) {
  Result<std::string> digest = ops.calculateFileMD5(paths.tempDownloadPath);
  if (!digest || *digest != update.md5) return false;
  if (Status promoted = ops.promoteTempToFinal(paths.tempDownloadPath, paths.downloadPath);
      !promoted) {
    console.write("替换正式文件失败: " + promoted.error().message + "\n");
    return false;
  }
  return true;
}

// A backup put back by copying, or a file that could not be given its bits at
// its promotion, has no execute bit; the service could not run it. Returns
// false when it still has none.
bool makeRunnable(const UpdatePaths& paths, const RecoveryOperations& ops, Console& console) {
  if (Result<bool> executable = ops.hasExecuteBit(paths.downloadPath); executable && !*executable) {
    if (Status made = ops.makeExecutable(); !made) {
      console.write("设置可执行权限失败: " + made.error().message + "\n");
      return false;
    }
  }
  return true;
}

// Whether the executable in place is the answered one, made runnable: the
// verified download, promoted before the agent was cut short.
bool answeredInPlace(const UpdatePaths& paths, const UpdateRecord& update,
                     const RecoveryOperations& ops, Console& console) {
  // Not runnable, so not installed: the next update repeats it.
  if (!makeRunnable(paths, ops, console)) return false;
  Result<std::string> digest = ops.calculateFileMD5(paths.downloadPath);
  return digest && *digest == update.md5;
}

bool restartService(const RecoveryOperations& ops, Console& console) {
  if (Status restarted = ops.restartService(); !restarted) {
    console.write("启动 carstart.service 失败: " + restarted.error().message + "\n");
    return false;
  }
  return true;
}

// The service did not run on the new executable: the installed version's
// backup goes back. Returns whether the service was restarted.
bool rollBack(const UpdatePaths& paths, const UpdateRecord& update, const RecoveryOperations& ops,
              Console& console) {
  if (Status restored = ops.restoreBackup(paths.downloadPath, paths.backupDir, update); !restored) {
    console.write("回滚备份失败: " + restored.error().message + "\n");
  } else {
    makeRunnable(paths, ops, console);
    // An agent cut short between recording the answered version and removing
    // the update's record left the answered version recorded.
    if (Status recorded = ops.writeVersionToConf(paths.confPath, update.installed); !recorded) {
      console.write("写入版本号配置文件出错: " + recorded.error().message + "\n");
    }
  }
  return restartService(ops, console);
}

// Returns whether the update has ended, so that its record may go: false when
// the service could not be restarted or the answered version, due to be
// recorded, could not be.
bool repairCutShortUpdate(const UpdatePaths& paths, const UpdateRecord& update,
                          const RecoveryOperations& ops, Console& console, Clock& clock) {
  console.write("检测到未完成的更新（已安装版本: " + escapeForLine(update.installed) +
                "，目标版本: " + escapeForLine(update.answered) + "），正在恢复\n");
  std::optional<bool> present = executablePresent(paths, ops, console);
  const bool inPlace = present && (*present || restoreFromBackup(paths, update, ops, console) ||
                                   promoteVerifiedDownload(paths, update, ops, console));
  if (!inPlace || !answeredInPlace(paths, update, ops, console)) {
    return restartService(ops, console);
  }
  // The answered digest in place means the download was verified and promoted;
  // the new version is installed once the service runs on it (a later backup
  // must then be named after it).
  if (!restartService(ops, console) || !restartedServiceRuns(ops.watch, console, clock)) {
    return rollBack(paths, update, ops, console);
  }
  if (Status recorded = ops.writeVersionToConf(paths.confPath, update.answered); !recorded) {
    console.write("写入版本号配置文件出错: " + recorded.error().message + "\n");
    return false;
  }
  return true;
}

// The record cannot tell which update was cut short, but the version record
// still names the installed version, after which its backup is named (the
// version is recorded only once the new executable is in place). Any staging
// file may be the executable's only copy.
void restoreWithoutRecord(const UpdatePaths& paths, const RecoveryOperations& ops,
                          Console& console) {
  std::optional<bool> present = executablePresent(paths, ops, console);
  if (!present || *present) return;
  Result<std::string> installed = ops.readVersionFromConf(paths.confPath);
  if (!installed) {
    console.write("读取版本号配置文件出错: " + installed.error().message + "\n");
    return;
  }
  // No staging name and no start time: any staging file may be the one.
  UpdateRecord unknown;
  unknown.installed = *installed;
  if (restoreFromBackup(paths, unknown, ops, console)) {
    makeRunnable(paths, ops, console);
  }
}

}  // namespace

void recoverInterruptedUpdate(const UpdatePaths& paths, const RecoveryOperations& ops,
                              Console& console, Clock& clock) {
  Result<std::optional<UpdateRecord>> record = ops.readUpdateRecord(paths.updateRecordPath);
  if (record && !*record) return;

  if (!record) {
    // Something is in the record's place: the service may have been left
    // stopped. The record stays for an operator (the next update replaces it).
    console.write("读取更新记录出错: " + record.error().message + "\n");
    restoreWithoutRecord(paths, ops, console);
    restartService(ops, console);
    return;
  }
  if (!repairCutShortUpdate(paths, **record, ops, console, clock)) return;
  if (Status removed = ops.removeUpdateRecord(paths.updateRecordPath); !removed) {
    console.write("删除更新记录出错: " + removed.error().message + "\n");
  }
}

}  // namespace ota
