#include "agent/interrupted_update.h"

namespace ota {

namespace {

// Returns whether an executable is at downloadPath afterwards.
bool putExecutableBack(const UpdatePaths& paths, const UpdateRecord& update,
                       const RecoveryOperations& ops, Console& console) {
  Result<bool> present = ops.pathExists(paths.downloadPath);
  if (!present) {
    console.write("检查文件 " + paths.downloadPath + " 时出错: " + present.error().message + "\n");
    return false;
  }
  if (*present) return true;

  // The backup is named after the version installed when the update began.
  if (Status restored =
          ops.restoreBackup(paths.downloadPath, paths.backupDir, update.installed, update.started);
      !restored) {
    console.write("文件 " + paths.downloadPath +
                  " 不存在，无法从备份恢复: " + restored.error().message + "\n");
    return false;
  }
  console.write("文件 " + paths.downloadPath + " 不存在，已从备份恢复\n");
  return true;
}

// Whether the executable in place is the answered one, made runnable: the
// verified download, promoted before the agent was cut short.
bool answeredInPlace(const UpdatePaths& paths, const UpdateRecord& update,
                     const RecoveryOperations& ops, Console& console) {
  // A backup put back by copying, or a file that could not be given its bits at
  // its promotion, has no execute bit; the service could not run it.
  if (Result<bool> executable = ops.hasExecuteBit(paths.downloadPath); executable && !*executable) {
    if (Status made = ops.makeExecutable(); !made) {
      console.write("设置可执行权限失败: " + made.error().message + "\n");
      // Not runnable, so not installed: the next update repeats it.
      return false;
    }
  }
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
  if (Status restored =
          ops.restoreBackup(paths.downloadPath, paths.backupDir, update.installed, update.started);
      !restored) {
    console.write("回滚备份失败: " + restored.error().message + "\n");
  } else {
    if (Result<bool> executable = ops.hasExecuteBit(paths.downloadPath);
        !executable || !*executable) {
      if (Status made = ops.makeExecutable(); !made) {
        console.write("设置可执行权限失败: " + made.error().message + "\n");
      }
    }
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
bool finishUpdate(const UpdatePaths& paths, const UpdateRecord& update,
                  const RecoveryOperations& ops, Console& console, Clock& clock) {
  if (!putExecutableBack(paths, update, ops, console) ||
      !answeredInPlace(paths, update, ops, console)) {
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

}  // namespace

void recoverInterruptedUpdate(const UpdatePaths& paths, const RecoveryOperations& ops,
                              Console& console, Clock& clock) {
  Result<std::optional<UpdateRecord>> record = ops.readUpdateRecord(paths.updateRecordPath);
  if (record && !*record) return;

  if (!record) {
    // Something is in the record's place: the service may have been left
    // stopped, but nothing else can be told. The record stays for an operator
    // (the next update replaces it).
    console.write("读取更新记录出错: " + record.error().message + "\n");
    restartService(ops, console);
    return;
  }
  const UpdateRecord& update = **record;
  console.write("检测到未完成的更新（已安装版本: " + escapeForLine(update.installed) +
                "，目标版本: " + escapeForLine(update.answered) + "），正在恢复\n");
  if (!finishUpdate(paths, update, ops, console, clock)) return;
  if (Status removed = ops.removeUpdateRecord(paths.updateRecordPath); !removed) {
    console.write("删除更新记录出错: " + removed.error().message + "\n");
  }
}

}  // namespace ota
