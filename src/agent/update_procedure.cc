#include "agent/update_procedure.h"

#include "agent/interrupted_update.h"
#include "store/backup.h"

namespace ota {

namespace {

constexpr std::int64_t kBeforeRestartSeconds = 2;

}  // namespace

UpdateProcedure::UpdateProcedure(DeviceDirectory& device, ManagedService& service, Console& console,
                                 Clock& clock, UpdateOrder order, ReleaseKeys releaseKeys,
                                 ShutdownLocks* locks, const StopRequest* stop,
                                 PatchUpdates patches)
    : device_(device),
      service_(service),
      console_(console),
      clock_(clock),
      steps_(device, service, console, clock),
      order_(order),
      release_(std::move(releaseKeys), device, console),
      stop_(stop),
      inhibitors_(locks, console, clock),
      patches_(patches) {}

NextWait UpdateProcedure::run(const std::string& lastVersion, const ResponseData& answer) {
  const Release release{answer.Data.Version, answer.Data.MD5};
  // A package kept for a release held back is of no use to another; nor is
  // the part of a download that ran out of time to another package.
  if (kept_ && *kept_ != release) discardKeptDownload();
  device_.keepDownloadPartOnlyFor(answer.Data.URL, answer.Data.MD5);
  // The server keeps offering the same release: asked again after the long wait.
  const ReleaseTrust trust = release_.answerTrust(answer.Data);
  if (!trust.holds()) return NextWait::kLong;
  if (rolledBack_ == release) {
    // Installing it again would stop the service again for a release it cannot run.
    console_.write("版本 " + escapeForLine(answer.Data.Version) +
                   " 未能运行，已回滚过，跳过更新\n");
    return NextWait::kLong;
  }
  // While the device is busy nothing is read, downloaded, written or stopped;
  // only a package not yet downloaded is fetched first, and held back once
  // verified. The next cycle asks the server again.
  const bool fetchFirst = order_ == UpdateOrder::kDownloadThenStop && !kept_;
  if (!fetchFirst && inhibitors_.holdsBack(release.version, release.md5)) return NextWait::kShort;
  const bool inPlace = answeredInPlace(answer.Data, trust);
  // Nothing is touched yet: asked to stop meanwhile, the agent leaves it at that.
  if (stopRequested(stop_)) return NextWait::kShort;
  // Backing up the answered executable under the installed version's name
  // would replace the only backup of that version.
  if (inPlace) {
    discardKeptDownload();
    return recordInPlace(lastVersion, answer.Data, trust);
  }

  // The service runs on while the package comes: one that cannot be had, or
  // does not match, ends the update with nothing else touched and no record.
  if (order_ == UpdateOrder::kDownloadThenStop) {
    if (std::optional<NextWait> early = verifiedBeforeStop(answer.Data, trust)) return *early;
    if (givenUpOnStop()) {
      discardEarlyDownload();
      return NextWait::kShort;
    }
  }

  // Written before the service is touched, so that a start after an agent killed
  // or a power cut in mid-update knows what to put right; it names the
  // backup's staging file, so that start finds it whatever the clock does.
  const std::int64_t started = clock_.nowNanos();
  const UpdateRecord update{.installed = lastVersion,
                            .answered = answer.Data.Version,
                            .md5 = answer.Data.MD5,
                            .started = started,
                            .staging = stagingName(started),
                            .signature = release_.signedReleases() ? answer.Data.Signature : ""};
  if (Status written = device_.writeUpdateRecord(update); !written) {
    console_.write("写入更新记录出错，未开始更新: " + written.error().message + "\n");
    discardEarlyDownload();
    // After a whole download, a record that keeps failing would fetch the
    // package again every cycle.
    return order_ == UpdateOrder::kDownloadThenStop ? NextWait::kBackOff : NextWait::kShort;
  }

  if (Status stopped = service_.stopCarStartService(); !stopped) {
    // Nothing has been touched yet, so the service is left as it was, unless
    // the failed stop may have taken it down.
    console_.write("停止 carstart.service 失败: " + stopped.error().message + "\n");
    discardEarlyDownload();
    steps_.endUpdate(!stopMayHaveTakenItDown(stopped.error()) || steps_.restartService());
    // Counted like any failed attempt, so a stop that keeps failing is not
    // retried, with a flushed record each time, every few seconds for ever.
    return NextWait::kBackOff;
  }
  // Asked to stop while the service was being stopped: it runs again at once.
  if (givenUpOnStop()) {
    discardEarlyDownload();
    steps_.endUpdate(steps_.restartService());
    return NextWait::kShort;
  }

  std::optional<bool> present = steps_.executablePresent();
  // Once backed up, the executable the device ran is its backup.
  std::optional<PatchBase> patchBase;
  if (!present) {
    discardEarlyDownload();
    steps_.endUpdate(steps_.restartService());
    return NextWait::kBackOff;
  }
  if (*present) {
    if (Status saved = device_.backupCurrentVersion(lastVersion, update.staging); !saved) {
      console_.write("备份当前版本文件失败: " + saved.error().message + "\n");
      // A backup that failed after moving the executable away (its final rename)
      // would leave the service to start without one.
      if (Result<bool> still = device_.executableExists(); still && !*still) {
        steps_.putBackupBack(update);
      }
      discardEarlyDownload();
      steps_.endUpdate(steps_.restartService());
      return NextWait::kBackOff;
    }
    patchBase = PatchBase{.backedUp = true, .installed = lastVersion};
  } else {
    console_.write("文件 " + device_.paths().downloadPath + " 不存在，跳过备份\n");
  }

  if (order_ == UpdateOrder::kStopThenDownload) {
    if (givenUpOnStop()) return giveUp(update);
    // A download abandoned on a stop request fails, and is rolled back so.
    if (std::optional<NextWait> failed = downloadVerified(answer.Data, trust, patchBase)) {
      steps_.endUpdate(rollBack(update));
      return *failed;
    }
  }
  // The last point at which the update is given up: once promoted, the new
  // executable is watched and recorded (or rolled back) whatever comes.
  if (givenUpOnStop()) return giveUp(update);
  return installVerified(update, trust);
}

std::optional<NextWait> UpdateProcedure::downloadVerified(
    const AnswerData& answer, const ReleaseTrust& trust,
    const std::optional<PatchBase>& base) const {
  const bool patchOffered =
      patches_ == PatchUpdates::kOn && !answer.Patch.empty() && !answer.PatchFrom.empty();
  if (patchOffered) {
    if (packageFromPatch(answer, trust, base)) return std::nullopt;
    // A stop request ended the patch: the whole package is not begun.
    if (givenUpOnStop()) {
      steps_.removeDownload();
      return NextWait::kShort;
    }
  }

  Result<DownloadedFile> downloaded = device_.downloadFile(answer.URL, answer.MD5);
  if (!downloaded) {
    console_.write("下载文件失败: " + downloaded.error().message + "\n");
    // A partial or error body is of no use, and on a small file system it
    // would take the room the service needs once it runs again; but the part
    // of a download that ran out of time is where the next attempt goes on.
    if (!device_.keepsDownloadPart()) steps_.removeDownload();
    return NextWait::kBackOff;
  }
  console_.printLine({"下载成功"});
  // Computed as the file was written: the file is not read again.
  return checkDownload(answer, trust, *downloaded);
}

std::optional<NextWait> UpdateProcedure::checkDownload(const AnswerData& answer,
                                                       const ReleaseTrust& trust,
                                                       const DownloadedFile& downloaded) const {
  const Result<std::string>& fileMD5 = downloaded.md5;
  if (!fileMD5) {
    console_.write("计算文件 MD5 值失败: " + fileMD5.error().message + "\n");
    steps_.removeDownload();
    return NextWait::kBackOff;
  }
  // Byte for byte: an expected digest in upper case never matches.
  if (*fileMD5 != answer.MD5) {
    console_.write("MD5 检验失败，期望的 MD5 值: " + answer.MD5 + "，实际的 MD5 值: " + *fileMD5 +
                   "\n");
    steps_.removeDownload();
    // The server keeps offering the same package: try it again only after the long wait.
    return NextWait::kLong;
  }
  console_.printLine({"MD5 检验通过"});
  if (!release_.downloadHolds(trust, downloaded)) {
    steps_.removeDownload();
    // Like a digest that does not match: the same release is asked for again
    // only after the long wait.
    return NextWait::kLong;
  }
  return std::nullopt;
}

bool UpdateProcedure::packageFromPatch(const AnswerData& answer, const ReleaseTrust& trust,
                                       const std::optional<PatchBase>& base) const {
  Result<DownloadedFile> made = patchedPackage(answer, base);
  if (made) {
    // From here as after a download: the digest was taken as the file was made.
    console_.printLine({"下载成功"});
    console_.printLine({"MD5 检验通过"});
    if (release_.downloadHolds(trust, *made)) return true;
    // Only an MD5 collision gets here; the whole package decides.
    steps_.removeDownload();
    made = fail("the patched file is not the signed one");
  }
  // A bad patch is no failed attempt: the whole package's own outcome decides.
  if (!stopRequested(stop_)) {
    console_.write("增量更新失败，改为下载完整文件: " + made.error().message + "\n");
  }
  return false;
}

Result<DownloadedFile> UpdateProcedure::patchedPackage(const AnswerData& answer,
                                                       const std::optional<PatchBase>& base) const {
  // Applying the patch into tempDownloadPath would lose the part held there.
  if (device_.keepsDownloadPart()) {
    return fail("the last attempt kept part of the whole package, which goes on from there");
  }
  if (!base) return fail("no executable to apply it to");
  Result<std::string> baseMD5 = device_.calculatePatchBaseMD5(*base);
  if (!baseMD5) return std::unexpected(baseMD5.error());
  if (*baseMD5 != answer.PatchFrom) {
    return fail("the executable's MD5 is " + *baseMD5 + ", the patch is for " +
                escapeForLine(answer.PatchFrom));
  }
  Status fetched = device_.downloadPatch(answer.Patch);
  Result<DownloadedFile> made = fetched ? device_.applyPatch(*base)
                                        : Result<DownloadedFile>(std::unexpected(fetched.error()));
  // Of no use once applied, nor when it cannot be; it would only take room.
  steps_.removePatch();
  if (made && !made->md5) made = std::unexpected(made->md5.error());
  if (made && *made->md5 != answer.MD5) {
    made = fail("the patched file's MD5 is " + *made->md5 + ", the answer's " +
                escapeForLine(answer.MD5));
  }
  // Part of a result, or one that is not the package.
  if (!made && fetched) steps_.removeDownload();
  return made;
}

bool UpdateProcedure::stopMayHaveTakenItDown(const Error& stopFailure) const {
  // A stop ended at its time bound goes on in the service manager.
  if (stopFailure.timedOut) return true;
  // A sudo killed from outside, or a systemctl that failed once the unit had
  // gone down; where the state cannot be read (no bus), the unit is taken to
  // run on as it did.
  Result<UnitState> state = service_.readUnitState();
  return state && state->activeState != "active";
}

std::optional<NextWait> UpdateProcedure::verifiedBeforeStop(const AnswerData& answer,
                                                            const ReleaseTrust& trust) {
  if (kept_) {
    // The lock that held it back is gone (run() has looked).
    kept_.reset();
    if (keptDownloadHolds(answer, trust)) return std::nullopt;
  }
  // The executable the device runs is still in place.
  if (std::optional<NextWait> failed = downloadVerified(answer, trust, PatchBase{})) return failed;
  // Looked at once the package is there: a download may take long.
  if (inhibitors_.holdsBack(answer.Version, answer.MD5)) {
    kept_ = Release{answer.Version, answer.MD5};
    return NextWait::kShort;
  }
  return std::nullopt;
}

bool UpdateProcedure::keptDownloadHolds(const AnswerData& answer, const ReleaseTrust& trust) const {
  // Checked again as a download is: the file may have changed since.
  DownloadedFile kept{.md5 = device_.calculateFileMD5(DeviceFile::kDownload)};
  if (release_.signedReleases()) kept.blake2b = device_.calculateFileBlake2b(DeviceFile::kDownload);
  return !checkDownload(answer, trust, kept);
}

void UpdateProcedure::discardKeptDownload() {
  if (!kept_) return;
  kept_.reset();
  steps_.removeDownload();
}

void UpdateProcedure::upToDate() {
  discardKeptDownload();
  device_.keepDownloadPartOnlyFor("", "");
  inhibitors_.forgetHeldBack();
}

void UpdateProcedure::discardEarlyDownload() const {
  if (order_ == UpdateOrder::kDownloadThenStop) steps_.removeDownload();
}

NextWait UpdateProcedure::giveUp(const UpdateRecord& update) const {
  steps_.removeDownload();
  steps_.endUpdate(rollBack(update));
  return NextWait::kShort;
}

bool UpdateProcedure::givenUpOnStop() const {
  if (!stopRequested(stop_)) return false;
  console_.write("收到 " + stop_->signalName() + "，放弃更新\n");
  return true;
}

NextWait UpdateProcedure::installVerified(const UpdateRecord& update, const ReleaseTrust& trust) {
  if (!steps_.promoteDownload()) {
    // Recording the new version now would leave a device that believes it is
    // up to date without an executable; put the old one back instead.
    steps_.removeDownload();
    steps_.endUpdate(rollBack(update));
    return NextWait::kBackOff;
  }
  // The promotion gives the download its execute bits when it can; a new
  // executable the service cannot run is no update, so the old one goes back.
  if (!steps_.makeExecutable()) {
    steps_.endUpdate(rollBack(update));
    return NextWait::kBackOff;
  }
  clock_.sleepSeconds(kBeforeRestartSeconds);
  // The wait before the reboot is the health window: a release the service does
  // not run on is not kept, whatever its digest.
  if (!steps_.restartOnNewExecutable()) {
    rolledBack_ = Release{update.answered, update.md5};
    steps_.endUpdate(rollBackRelease(update));
    return NextWait::kBackOff;
  }

  // Recorded last: a device that finds its version recorded then has the new
  // executable in place, executable, and its service running on it, so an agent
  // killed at any earlier step repeats the update instead of trusting it.
  if (!steps_.recordVersion(update.answered)) {
    // After a reboot the device would take the same update again, and reboot
    // again, for ever. The next attempt finds the new executable in place and
    // only records its version; the update's record stays for the next start.
    steps_.endUpdate(false);
    return NextWait::kBackOff;
  }
  // After the version: a cut between the two leaves the update's record, with
  // whose signature the repair at the next start raises the floor. One that
  // cannot be written keeps the record for that start too.
  steps_.endUpdate(release_.raiseFloor(trust));

  // The release runs and is recorded; a device asked to stop the agent (a
  // removal, a restart of its unit, or a shutdown under way) is not rebooted.
  // The service runs the new release meanwhile; an agent restarted while it
  // waits for the locks finds the update recorded, and does not reboot.
  if (!stopRequested(stop_)) inhibitors_.waitForReboot();
  if (stopRequested(stop_)) {
    console_.write("收到 " + stop_->signalName() + "，跳过重启\n");
    return NextWait::kUpdated;
  }
  console_.printLine({"准备重启系统..."});
  if (Status rebooting = service_.execReboot(); !rebooting) {
    console_.write("执行重启命令失败: " + rebooting.error().message + "\n");
    return NextWait::kUpdated;
  }
  return NextWait::kLong;
}

bool UpdateProcedure::answeredInPlace(const AnswerData& answer, const ReleaseTrust& trust) const {
  Result<std::string> digest = device_.calculateFileMD5(DeviceFile::kExecutable);
  if (!digest || *digest != answer.MD5) return false;
  Result<bool> executable = device_.hasExecuteBit();
  return executable && *executable && release_.fileSigned(DeviceFile::kExecutable, trust);
}

NextWait UpdateProcedure::recordInPlace(const std::string& lastVersion, const AnswerData& answer,
                                        const ReleaseTrust& trust) {
  // Nothing is stopped, moved or downloaded, but no release is recorded that
  // was not seen running: one the service does not run on is rolled back as
  // after an update. The record of the attempt that installed it stays, if it
  // is there: only a start knows that the service runs again.
  if (!steps_.runsInPlace()) {
    rolledBack_ = Release{answer.Version, answer.MD5};
    const std::int64_t now = clock_.nowNanos();
    (void)rollBackRelease(UpdateRecord{.installed = lastVersion,
                                       .answered = answer.Version,
                                       .md5 = answer.MD5,
                                       .started = now,
                                       .staging = stagingName(now)});
    return NextWait::kBackOff;
  }
  if (!steps_.recordVersion(answer.Version)) return NextWait::kBackOff;
  // Its failure is printed; the next release committed writes it.
  release_.raiseFloor(trust);
  console_.write("文件 " + device_.paths().downloadPath + " 已是目标版本，已写入版本号\n");
  return NextWait::kUpdated;
}

bool UpdateProcedure::restartIfLeftDown() {
  if (!steps_.serviceLeftDown()) return true;
  // The update's record says what else to put right, as at a start; without
  // one there is only the restart.
  if (!recoverCutShortUpdate()) steps_.restartService();
  return !steps_.serviceLeftDown();
}

void UpdateProcedure::recoverAtStart() {
  // A record cut short under its temporary name was never written: the update
  // it was for had not begun, or its version was not recorded (its update
  // record then says so).
  if (Status removed = device_.removeRecordTemporaries(); !removed) {
    console_.write("删除临时文件失败: " + removed.error().message + "\n");
  }
  (void)recoverCutShortUpdate();
}

bool UpdateProcedure::recoverCutShortUpdate() {
  RepairOutcome repaired = recoverInterruptedUpdate(steps_, release_, device_, console_, patches_);
  if (repaired.failedInPlace) {
    rolledBack_ = Release{repaired.failedInPlace->answered, repaired.failedInPlace->md5};
  }
  return repaired.recordFound;
}

bool UpdateProcedure::rollBackRelease(const UpdateRecord& update) const {
  const bool putBack = steps_.putBackupBack(update);
  // Without a backup the release stays in place, and so does the update's
  // record: a start watches it again instead of taking it for installed.
  return steps_.restartService() && putBack;
}

bool UpdateProcedure::rollBack(const UpdateRecord& update) const {
  // Without a backup of the installed version nothing is put back; the service
  // is restarted all the same.
  steps_.putBackupBack(update);
  return steps_.restartService();
}

}  // namespace ota
