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

// Returns false only when the answered version was due to be recorded and the
// record could not be written.
bool finishInPlace(const UpdatePaths& paths, const UpdateRecord& update,
                   const RecoveryOperations& ops, Console& console) {
  // A backup put back by copying, or a file that could not be given its bits at
  // its promotion, has no execute bit; the service could not run it.
  if (Result<bool> executable = ops.hasExecuteBit(paths.downloadPath); executable && !*executable) {
    if (Status made = ops.makeExecutable(); !made) {
      console.write("设置可执行权限失败: " + made.error().message + "\n");
      // Not runnable, so not installed: the next update repeats it.
      return true;
    }
  }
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

}  // namespace

void recoverInterruptedUpdate(const UpdatePaths& paths, const RecoveryOperations& ops,
                              Console& console) {
  Result<std::optional<UpdateRecord>> record = ops.readUpdateRecord(paths.updateRecordPath);
  if (record && !*record) return;

  bool settled = false;
  if (!record) {
    // Something is in the record's place: the service may have been left
    // stopped, but nothing else can be told. The record stays for an operator
    // (the next update replaces it).
    console.write("读取更新记录出错: " + record.error().message + "\n");
  } else {
    const UpdateRecord& update = **record;
    console.write("检测到未完成的更新（已安装版本: " + escapeForLine(update.installed) +
                  "，目标版本: " + escapeForLine(update.answered) + "），正在恢复\n");
    settled = !putExecutableBack(paths, update, ops, console) ||
              finishInPlace(paths, update, ops, console);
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
