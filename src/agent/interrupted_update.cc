#include "agent/interrupted_update.h"

#include <optional>
#include <string>

#include "agent/release_check.h"
#include "agent/update_steps.h"
#include "store/update_record.h"

namespace ota {

namespace {

class Repair {
 public:
  Repair(DeviceDirectory& device, ManagedService& service, Console& console, Clock& clock,
         ReleaseKeys releaseKeys)
      : device_(device),
        console_(console),
        steps_(device, service, console, clock),
        release_(std::move(releaseKeys), device, console) {}

  // Returns whether the update has ended, so that its record may go: false when
  // the service could not be restarted or the answered version, due to be
  // recorded, could not be.
  bool repairCutShortUpdate(const UpdateRecord& update) const {
    console_.write("检测到未完成的更新（已安装版本: " + escapeForLine(update.installed) +
                   "，目标版本: " + escapeForLine(update.answered) + "），正在恢复\n");
    if (executableInPlace(update) && answeredInPlace(update)) return finishAnswered(update);
    return steps_.restartService();
  }

  // The record cannot tell which update was cut short, but the version record
  // still names the installed version, after which its backup is named (the
  // version is recorded only once the new executable is in place). Any staging
  // file may be the executable's only copy. The service is restarted in any case.
  void restoreWithoutRecord() const {
    if (std::optional<bool> present = steps_.executablePresent(); present && !*present) {
      Result<std::string> installed = device_.readVersionFromConf();
      if (!installed) {
        console_.write("读取版本号配置文件出错: " + installed.error().message + "\n");
      } else {
        // No staging name and no start time: any staging file may be the one.
        UpdateRecord unknown;
        unknown.installed = *installed;
        if (restoreFromBackup(unknown)) steps_.makeRunnable();
      }
    }
    steps_.restartService();
  }

  void endUpdate(bool settled) const { steps_.endUpdate(settled); }

 private:
  // Whether an executable is in place, once the backup of the installed version
  // or, without one, the verified download has been put there when none was.
  bool executableInPlace(const UpdateRecord& update) const {
    std::optional<bool> present = steps_.executablePresent();
    if (!present) return false;
    return *present || restoreFromBackup(update) || promoteVerifiedDownload(update);
  }

  // The backup is named after the version installed when the update began.
  bool restoreFromBackup(const UpdateRecord& update) const {
    const std::string& downloadPath = device_.paths().downloadPath;
    if (Status restored = device_.rollbackToBackup(update); !restored) {
      console_.write("文件 " + downloadPath +
                     " 不存在，无法从备份恢复: " + restored.error().message + "\n");
      return false;
    }
    console_.write("文件 " + downloadPath + " 不存在，已从备份恢复\n");
    return true;
  }

  // With nothing to put back, a download that has the answered digest was
  // verified and is the new executable.
  bool promoteVerifiedDownload(const UpdateRecord& update) const {
    Result<std::string> digest = device_.calculateFileMD5(DeviceFile::kDownload);
    return digest && *digest == update.md5 && signedFile(DeviceFile::kDownload, update) &&
           steps_.promoteDownload();
  }

  // Whether the executable in place is the answered one, made runnable: the
  // verified download, promoted before the agent was cut short.
  bool answeredInPlace(const UpdateRecord& update) const {
    // Not runnable, so not installed: the next update repeats it.
    if (!steps_.makeRunnable()) return false;
    Result<std::string> digest = device_.calculateFileMD5(DeviceFile::kExecutable);
    return digest && *digest == update.md5 && signedFile(DeviceFile::kExecutable, update);
  }

  // In a signed build, a file with the answered digest is the answered one only
  // when the signature the record kept holds for it (a record without one: not).
  bool signedFile(DeviceFile file, const UpdateRecord& update) const {
    return release_.fileSigned(file, update.signature, update.answered);
  }

  // The answered digest in place means the download was verified and promoted;
  // the new version is installed once the service runs on it (a later backup
  // must then be named after it).
  bool finishAnswered(const UpdateRecord& update) const {
    if (!steps_.restartOnNewExecutable()) return rollBack(update);
    return steps_.recordVersion(update.answered);
  }

  // The service did not run on the new executable: the installed version's
  // backup goes back. Returns whether the service was restarted.
  bool rollBack(const UpdateRecord& update) const {
    // An agent cut short between recording the answered version and removing
    // the update's record left the answered version recorded.
    if (steps_.putBackupBack(update)) steps_.recordVersion(update.installed);
    return steps_.restartService();
  }

  DeviceDirectory& device_;
  Console& console_;
  UpdateSteps steps_;
  ReleaseCheck release_;
};

}  // namespace

void recoverInterruptedUpdate(DeviceDirectory& device, ManagedService& service, Console& console,
                              Clock& clock, ReleaseKeys releaseKeys) {
  Result<std::optional<UpdateRecord>> record = device.readUpdateRecord();
  if (record && !*record) return;

  const Repair repair(device, service, console, clock, std::move(releaseKeys));
  if (!record) {
    // Something is in the record's place: the service may have been left
    // stopped. The record stays for an operator (the next update replaces it).
    console.write("读取更新记录出错: " + record.error().message + "\n");
    repair.restoreWithoutRecord();
    return;
  }
  repair.endUpdate(repair.repairCutShortUpdate(**record));
}

}  // namespace ota
