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
  // trust: the signature the update's record kept, checked for its answered
  // version (a record without one trusts no file in a signed build).
  // patchesLeft: a cut may have left a patch behind.
  Repair(DeviceDirectory& device, Console& console, const UpdateSteps& steps,
         const ReleaseCheck& release, ReleaseTrust trust, bool patchesLeft)
      : device_(device),
        console_(console),
        steps_(steps),
        release_(release),
        trust_(std::move(trust)),
        patchesLeft_(patchesLeft) {}

  // Returns whether the update has ended, so that its record may go: false when
  // the service could not be restarted, a version due to be recorded could not
  // be, or the release the service did not run on stays in place.
  bool repairCutShortUpdate(const UpdateRecord& update) const {
    console_.write("检测到未完成的更新（已安装版本: " + escapeForLine(update.installed) +
                   "，目标版本: " + escapeForLine(update.answered) + "），正在恢复\n");
    removePatch();
    if (!executableInPlace(update)) {
      // What is left where downloads land was not promoted: a partial file, or
      // a whole one that failed its checks.
      steps_.removeDownload();
      return steps_.restartService();
    }
    // Left by a cut in or just after the download: a partial file, or a
    // verified one the backup was preferred to; the promoted one is gone.
    steps_.removeDownload();
    // Not runnable, so not installed: the next update repeats it.
    if (!steps_.makeRunnable()) return steps_.restartService();
    Result<std::string> digest = device_.calculateFileMD5(DeviceFile::kExecutable);
    if (digest && *digest != update.md5) {
      // The installed executable: never moved away, or put back.
      const bool recorded = installedRecorded(update);
      return steps_.restartService() && recorded;
    }
    if (digest && release_.fileSigned(DeviceFile::kExecutable, trust_)) {
      return finishAnswered(update);
    }
    return setAsideUntrusted(update, digest);
  }

  // The record cannot tell which update was cut short, but the version record
  // still names the installed version, after which its backup is named (the
  // version is recorded only once the new executable is in place). Any staging
  // file may be the executable's only copy. The service is restarted in any case.
  void restoreWithoutRecord() const {
    removePatch();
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
    // Nothing tells whether a download left behind was verified: it is not promoted.
    steps_.removeDownload();
    steps_.restartService();
  }

  void endUpdate(bool settled) const { steps_.endUpdate(settled); }
  bool failedInPlace() const { return failedInPlace_; }

 private:
  // A patch is used within the attempt that downloaded it, never after a cut.
  void removePatch() const {
    if (patchesLeft_) steps_.removePatch();
  }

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
    return digest && *digest == update.md5 && release_.fileSigned(DeviceFile::kDownload, trust_) &&
           steps_.promoteDownload();
  }

  // The answered digest in place means the download was verified and promoted;
  // the new version is installed once the service runs on it (a later backup
  // must then be named after it), and the floor raised to its epoch.
  bool finishAnswered(const UpdateRecord& update) const {
    if (!steps_.restartOnNewExecutable()) return rollBack(update);
    return steps_.recordVersion(update.answered) && release_.raiseFloor(trust_);
  }

  // The executable in place is not the answered one: whether the version record
  // names the installed one. A roll-back that could not record it left the
  // answered version there, and every later answer of it would read as up to
  // date while the installed one runs.
  bool installedRecorded(const UpdateRecord& update) const {
    Result<std::string> recorded = device_.readVersionFromConf();
    // One that cannot be read is reported by each cycle of the polling loop.
    if (!recorded || *recorded != update.answered || update.answered == update.installed) {
      return true;
    }
    return steps_.recordVersion(update.installed);
  }

  // A file in place with the answered digest that the record's signature does
  // not vouch for, or whose digest cannot be read, may be anything: it is not
  // taken for the release. The installed version's backup goes back over it;
  // without one it stays, and the service is watched on it through the health
  // window. Nothing new is recorded either way. Returns whether the update has
  // ended (the service runs, the installed version recorded).
  bool setAsideUntrusted(const UpdateRecord& update, const Result<std::string>& digest) const {
    const Error* refused = trust_.refusal();
    const std::string why = !digest   ? digest.error().message
                            : refused ? refused->message
                                      : "not the file the record's signature signs";
    console_.write("无法确认文件 " + device_.paths().downloadPath +
                   " 是目标版本，不予采用: " + why + "\n");
    if (steps_.putBackupBack(update)) {
      const bool recorded = installedRecorded(update);
      return steps_.restartService() && recorded;
    }
    const bool recorded = installedRecorded(update);
    return steps_.restartOnNewExecutable() && recorded;
  }

  // The service did not run on the new executable: the installed version's
  // backup goes back. Returns whether the update has ended: the backup back,
  // the installed version recorded and the service restarted.
  bool rollBack(const UpdateRecord& update) const {
    // An agent cut short between recording the answered version and removing
    // the update's record left the answered version recorded.
    const bool putBack = steps_.putBackupBack(update);
    const bool recorded = putBack && steps_.recordVersion(update.installed);
    const bool restarted = steps_.restartService();
    // Without a backup the release stays in place, and so does the record, so
    // that it is never taken for installed: each start watches it again.
    failedInPlace_ = !putBack;
    return recorded && restarted;
  }

  DeviceDirectory& device_;
  Console& console_;
  const UpdateSteps& steps_;
  const ReleaseCheck& release_;
  // In a signed build, a file with the answered digest is the answered one only
  // when this signature holds for it.
  const ReleaseTrust trust_;
  bool patchesLeft_;
  mutable bool failedInPlace_ = false;
};

}  // namespace

RepairOutcome recoverInterruptedUpdate(const UpdateSteps& steps, const ReleaseCheck& release,
                                       DeviceDirectory& device, Console& console,
                                       PatchUpdates patches) {
  const bool patchesLeft = patches == PatchUpdates::kOn;
  Result<std::optional<UpdateRecord>> record = device.readUpdateRecord();
  if (record && !*record) {
    // A download cut short before the stop, or the part of one that ran out
    // of time that this process cannot continue (it started since): the next
    // download replaces it anyway; until then it only takes room. So does a
    // patch, which is used within the attempt that fetched it.
    if (!device.keepsDownloadPart()) (void)device.removeDownload();
    if (patchesLeft) (void)device.removePatch();
    return {};
  }

  if (!record) {
    const Repair repair(device, console, steps, release, ReleaseTrust(), patchesLeft);
    // Something is in the record's place: the service may have been left
    // stopped. The record stays for an operator (the next update replaces it).
    console.write("读取更新记录出错: " + record.error().message + "\n");
    repair.restoreWithoutRecord();
    return {.recordFound = true};
  }
  const Repair repair(device, console, steps, release,
                      release.trust((*record)->signature, (*record)->answered), patchesLeft);
  repair.endUpdate(repair.repairCutShortUpdate(**record));
  if (!repair.failedInPlace()) return {.recordFound = true};
  return {.recordFound = true, .failedInPlace = **record};
}

RepairOutcome recoverInterruptedUpdate(DeviceDirectory& device, ManagedService& service,
                                       Console& console, Clock& clock, ReleaseKeys releaseKeys,
                                       PatchUpdates patches) {
  const UpdateSteps steps(device, service, console, clock);
  const ReleaseCheck release(std::move(releaseKeys), device, console);
  return recoverInterruptedUpdate(steps, release, device, console, patches);
}

}  // namespace ota
