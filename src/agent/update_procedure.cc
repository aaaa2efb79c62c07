#include "agent/update_procedure.h"

#include "store/backup.h"

namespace ota {

namespace {

constexpr std::int64_t kBeforeRestartSeconds = 2;
constexpr std::int64_t kBeforeRebootSeconds = 3;

}  // namespace

UpdateProcedure::UpdateProcedure(UpdatePaths paths, UpdateOperations operations, Console& console,
                                 Clock& clock)
    : paths_(std::move(paths)), ops_(std::move(operations)), console_(console), clock_(clock) {}

NextWait UpdateProcedure::run(const std::string& lastVersion, const ResponseData& answer) const {
  // Backing up the answered executable under the installed version's name
  // would replace the only backup of that version.
  if (answeredInPlace(answer.Data)) return recordInPlace(answer.Data);

  // Written before anything is touched, so that a start after an agent killed
  // or a power cut in mid-update knows what to put right; it names the
  // backup's staging file, so that start finds it whatever the clock does.
  const std::int64_t started = clock_.nowNanos();
  const UpdateRecord update{.installed = lastVersion,
                            .answered = answer.Data.Version,
                            .md5 = answer.Data.MD5,
                            .started = started,
                            .staging = stagingName(started)};
  if (Status written = ops_.writeUpdateRecord(paths_.updateRecordPath, update); !written) {
    console_.write("写入更新记录出错，未开始更新: " + written.error().message + "\n");
    return NextWait::kShort;
  }

  if (Status stopped = ops_.stopService(); !stopped) {
    // Nothing has been touched yet, so the service is left as it was.
    console_.write("停止 carstart.service 失败: " + stopped.error().message + "\n");
    endUpdate(true);
    // Counted like any failed attempt, so a stop that keeps failing is not
    // retried, with a flushed record each time, every few seconds for ever.
    return NextWait::kBackOff;
  }

  Result<bool> present = ops_.pathExists(paths_.downloadPath);
  if (!present) {
    console_.write("检查文件 " + paths_.downloadPath + " 时出错: " + present.error().message +
                   "\n");
    endUpdate(restartService());
    return NextWait::kBackOff;
  }
  if (*present) {
    if (Status saved = ops_.backupCurrentVersion(paths_.downloadPath, paths_.backupDir, lastVersion,
                                                 update.staging);
        !saved) {
      console_.write("备份当前版本文件失败: " + saved.error().message + "\n");
      // A backup that failed after moving the executable away (its final rename)
      // would leave the service to start without one.
      if (Result<bool> still = ops_.pathExists(paths_.downloadPath); still && !*still) {
        putBackupBack(update);
      }
      endUpdate(restartService());
      return NextWait::kBackOff;
    }
  } else {
    console_.write("文件 " + paths_.downloadPath + " 不存在，跳过备份\n");
  }

  Result<DownloadedFile> downloaded = ops_.downloadFile(answer.Data.URL, paths_.tempDownloadPath);
  if (!downloaded) {
    console_.write("下载文件失败: " + downloaded.error().message + "\n");
    // A partial or error body is of no use, and on a small file system it
    // would take the room the service needs once it runs again.
    removeDownload();
    endUpdate(rollBack(update));
    return NextWait::kBackOff;
  }
  console_.printLine({"下载成功"});

  // Computed as the file was written: the file is not read again.
  const Result<std::string>& fileMD5 = downloaded->md5;
  if (!fileMD5) {
    console_.write("计算文件 MD5 值失败: " + fileMD5.error().message + "\n");
    removeDownload();
    endUpdate(rollBack(update));
    return NextWait::kBackOff;
  }
  // Byte for byte: an expected digest in upper case never matches.
  if (*fileMD5 != answer.Data.MD5) {
    console_.write("MD5 检验失败，期望的 MD5 值: " + answer.Data.MD5 +
                   "，实际的 MD5 值: " + *fileMD5 + "\n");
    removeDownload();
    endUpdate(rollBack(update));
    // The server keeps offering the same package: try it again only after the long wait.
    return NextWait::kLong;
  }
  console_.printLine({"MD5 检验通过"});
  return installVerified(update);
}

NextWait UpdateProcedure::installVerified(const UpdateRecord& update) const {
  if (Status promoted = ops_.promoteTempToFinal(paths_.tempDownloadPath, paths_.downloadPath);
      !promoted) {
    // Recording the new version now would leave a device that believes it is
    // up to date without an executable; put the old one back instead.
    console_.write("替换正式文件失败: " + promoted.error().message + "\n");
    removeDownload();
    endUpdate(rollBack(update));
    return NextWait::kBackOff;
  }
  // The promotion gives the download its execute bits when it can; a new
  // executable the service cannot run is no update, so the old one goes back.
  if (!makeExecutable()) {
    endUpdate(rollBack(update));
    return NextWait::kBackOff;
  }
  clock_.sleepSeconds(kBeforeRestartSeconds);
  bool restarted = restartService();

  // Recorded last: a device that finds its version recorded then has the new
  // executable in place, executable, and its service restarted, so an agent
  // killed at any earlier step repeats the update instead of trusting it.
  Status recorded = ops_.writeVersionToConf(paths_.confPath, update.answered);
  if (!recorded) {
    // After a reboot the device would take the same update again, and reboot
    // again, for ever. The next attempt finds the new executable in place and
    // only records its version.
    console_.write("写入版本号配置文件出错: " + recorded.error().message + "\n");
    endUpdate(false);
    return NextWait::kBackOff;
  }
  endUpdate(restarted);
  clock_.sleepSeconds(kBeforeRebootSeconds);

  console_.printLine({"准备重启系统..."});
  if (Status rebooting = ops_.reboot(); !rebooting) {
    console_.write("执行重启命令失败: " + rebooting.error().message + "\n");
    return NextWait::kShort;
  }
  return NextWait::kLong;
}

bool UpdateProcedure::answeredInPlace(const AnswerData& answer) const {
  Result<std::string> digest = ops_.calculateFileMD5(paths_.downloadPath);
  if (!digest || *digest != answer.MD5) return false;
  Result<bool> executable = ops_.hasExecuteBit(paths_.downloadPath);
  return executable && *executable;
}

NextWait UpdateProcedure::recordInPlace(const AnswerData& answer) const {
  // Nothing is stopped, moved or downloaded. The record of the attempt that
  // installed it stays, if it is there: only a start knows that the service
  // runs again.
  if (Status recorded = ops_.writeVersionToConf(paths_.confPath, answer.Version); !recorded) {
    console_.write("写入版本号配置文件出错: " + recorded.error().message + "\n");
    return NextWait::kBackOff;
  }
  console_.write("文件 " + paths_.downloadPath + " 已是目标版本，已写入版本号\n");
  return NextWait::kShort;
}

void UpdateProcedure::removeDownload() const {
  if (Status removed = ops_.removeFile(paths_.tempDownloadPath); !removed) {
    console_.write("删除临时文件失败: " + removed.error().message + "\n");
  }
}

bool UpdateProcedure::rollBack(const UpdateRecord& update) const {
  // Without a backup of the installed version nothing is put back; the service
  // is restarted all the same.
  putBackupBack(update);
  return restartService();
}

void UpdateProcedure::putBackupBack(const UpdateRecord& update) const {
  if (Status restored = ops_.rollbackToBackup(paths_.downloadPath, paths_.backupDir, update);
      !restored) {
    console_.write("回滚备份失败: " + restored.error().message + "\n");
    return;
  }
  // A backup made by copying comes back without the execute bit.
  if (Result<bool> executable = ops_.hasExecuteBit(paths_.downloadPath);
      !executable || !*executable) {
    makeExecutable();
  }
}

bool UpdateProcedure::makeExecutable() const {
  if (Status executable = ops_.makeExecutable(); !executable) {
    console_.write("设置可执行权限失败: " + executable.error().message + "\n");
    return false;
  }
  return true;
}

bool UpdateProcedure::restartService() const {
  if (Status started = ops_.restartService(); !started) {
    console_.write("启动 carstart.service 失败: " + started.error().message + "\n");
    return false;
  }
  return true;
}

void UpdateProcedure::endUpdate(bool settled) const {
  if (!settled) return;
  if (Status removed = ops_.removeUpdateRecord(paths_.updateRecordPath); !removed) {
    console_.write("删除更新记录出错: " + removed.error().message + "\n");
  }
}

}  // namespace ota
