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

// Returns false only when the answered version was due to be recorded and the
// record could not be written.
bool finishInPlace(const UpdatePaths& paths, const UpdateRecord& update,
                   const RecoveryOperations& ops, Console& console) {
  // Not runnable, so not installed: the next update repeats it.
  if (!makeRunnable(paths, ops, console)) return true;
  // The answered digest in place means the download was verified and promoted:
  // the new version is installed, and a later backup must be named after it.
  Result<std::string> digest = ops.calculateFileMD5(paths.downloadPath);
  if (!digest || *digest != update.md5) return true;
  if (Status recorded = ops.writeVersionToConf(paths.confPath, update.answered); !recorded) {
    console.write("写入版本号配置文件出错: " + recorded.error().message + "\n");
    return false;
  }
  return true;
}

// Returns whether the update's record can go: the device is as healthy as
// this start can make it.
bool repairCutShortUpdate(const UpdatePaths& paths, const UpdateRecord& update,
                          const RecoveryOperations& ops, Console& console) {
  console.write("检测到未完成的更新（已安装版本: " + escapeForLine(update.installed) +
                "，目标版本: " + escapeForLine(update.answered) + "），正在恢复\n");
  std::optional<bool> present = executablePresent(paths, ops, console);
  if (!present) return true;
  if (!*present && !restoreFromBackup(paths, update, ops, console) &&
      !promoteVerifiedDownload(paths, update, ops, console)) {
    return true;
  }
  return finishInPlace(paths, update, ops, console);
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
                              Console& console) {
  Result<std::optional<UpdateRecord>> record = ops.readUpdateRecord(paths.updateRecordPath);
  if (record && !*record) return;

  bool settled = false;
  if (!record) {
    // Something is in the record's place: the service may have been left
    // stopped. The record stays for an operator (the next update replaces it).
    console.write("读取更新记录出错: " + record.error().message + "\n");
    restoreWithoutRecord(paths, ops, console);
  } else {
    settled = repairCutShortUpdate(paths, **record, ops, console);
  }

  if (Status restarted = ops.restartService(); !restarted) {
    console.write("启动 carstart.service 失败: " + restarted.error().message + "\n");
    return;
  }
  if (!settled) return;
  if (Status removed = ops.removeUpdateRecord(paths.updateRecordPath); !removed) {
    console.write("删除更新记录出错: " + removed.error().message + "\n");
  }
}

}  // namespace ota
