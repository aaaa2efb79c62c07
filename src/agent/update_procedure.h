// The update procedure: replace the managed executable with the version the
// server names, verified by its MD5, and reboot; put the previous executable
// back and restart the service when the new one cannot be had.
#pragma once

#include <optional>
#include <string>

#include "agent/device.h"
#include "agent/inhibitor_check.h"
#include "agent/patch_updates.h"
#include "agent/polling_loop.h"
#include "agent/protocol/records.h"
#include "agent/release_check.h"
#include "agent/shutdown_locks.h"
#include "agent/update_order.h"
#include "agent/update_steps.h"
#include "clock.h"
#include "console.h"
#include "stop_request.h"
#include "store/update_record.h"

namespace ota {

class UpdateProcedure : public Update {
 public:
  // With release keys, only a release signed with one of them is installed.
  // With locks, a block inhibitor lock on shutdown defers the stop and the
  // reboot (inhibitor_check.h); locks must outlive the procedure. Once stop
  // is requested (nullptr: never), an update not yet promoted is abandoned at
  // its next step and rolled back; one promoted is finished, recorded, but not
  // rebooted. With patch updates, a package is made from the answer's patch
  // when it offers one for the executable the device runs.
  UpdateProcedure(DeviceDirectory& device, ManagedService& service, Console& console, Clock& clock,
                  UpdateOrder order = UpdateOrder::kStopThenDownload, ReleaseKeys releaseKeys = {},
                  ShutdownLocks* locks = nullptr, const StopRequest* stop = nullptr,
                  PatchUpdates patches = PatchUpdates::kOff);

  // Runs the whole procedure from the installed version to the answer's
  // version; the result tells the polling loop how long to wait. An answer
  // whose package this procedure already rolled back because the service did
  // not run on it is not installed again: it waits long instead.
  NextWait run(const std::string& lastVersion, const ResponseData& answer) override;
  // Runs the repair of an update cut short (interrupted_update.h) once more
  // while the service could not be restarted.
  bool restartIfLeftDown() override;
  // A package kept for a release a lock held back goes: it is no longer answered.
  void upToDate() override;

  // The repair of an update cut short, at start. Returns whether an update
  // record was there. A release the repair found the service not to run on,
  // left in place for want of a backup, is not installed again.
  bool recoverCutShortUpdate();
  // What the agent does first at start: removes what a cut left under the
  // records' temporary names, then the repair above.
  void recoverAtStart();

 private:
  struct Release {
    std::string version;
    std::string md5;
    bool operator==(const Release&) const = default;
  };

  // Whether the executable in place is the answered one, runnable: installed
  // by an attempt that could not record its version. trust: the answer's
  // signature, checked.
  bool answeredInPlace(const AnswerData& answer, const ReleaseTrust& trust) const;
  // Records its version once the service was seen running on it.
  NextWait recordInPlace(const std::string& lastVersion, const AnswerData& answer,
                         const ReleaseTrust& trust);
  // Downloads the package into tempDownloadPath (or makes it from the answer's
  // patch against base, when it offers one) and checks its digest against the
  // answer's, and its signature against trust: std::nullopt once it is
  // verified, otherwise the wait its failure calls for, with the download
  // removed.
  std::optional<NextWait> downloadVerified(const AnswerData& answer, const ReleaseTrust& trust,
                                           const std::optional<PatchBase>& base) const;
  // Whether the package is in tempDownloadPath, made from the answer's patch
  // and verified. Otherwise prints "增量更新失败，改为下载完整文件: <why>" and
  // leaves nothing of the patch behind: the whole package is downloaded instead.
  bool packageFromPatch(const AnswerData& answer, const ReleaseTrust& trust,
                        const std::optional<PatchBase>& base) const;
  Result<DownloadedFile> patchedPackage(const AnswerData& answer,
                                        const std::optional<PatchBase>& base) const;
  // The same check of a package already in tempDownloadPath.
  std::optional<NextWait> checkDownload(const AnswerData& answer, const ReleaseTrust& trust,
                                        const DownloadedFile& downloaded) const;
  // Downloading first: a verified package, the one kept for this release when
  // it still holds; std::nullopt once it is there and no lock holds the update
  // back, otherwise the wait.
  std::optional<NextWait> verifiedBeforeStop(const AnswerData& answer, const ReleaseTrust& trust);
  // Whether the package kept for the answered release still holds; one that
  // does not is removed.
  bool keptDownloadHolds(const AnswerData& answer, const ReleaseTrust& trust) const;
  void discardKeptDownload();
  // Removes a package downloaded before the stop, when an update ends before
  // its promotion for another cause than the package.
  void discardEarlyDownload() const;
  // Whether the service may be down after a stop that failed so: it is then restarted.
  bool stopMayHaveTakenItDown(const Error& stopFailure) const;
  // Whether a stop was requested; if so, says that the update is given up.
  bool givenUpOnStop() const;
  // After the backup: puts it back (and removes a download) as a failed
  // download does, and restarts the service.
  NextWait giveUp(const UpdateRecord& update) const;
  NextWait installVerified(const UpdateRecord& update, const ReleaseTrust& trust);
  // Puts the backup back, if there is one, and restarts the service: returns
  // whether the service was restarted.
  bool rollBack(const UpdateRecord& update) const;
  // The same for a release the service did not run on: returns whether the
  // update has ended, which it has not while that release stays in place.
  bool rollBackRelease(const UpdateRecord& update) const;

  DeviceDirectory& device_;
  ManagedService& service_;
  Console& console_;
  Clock& clock_;
  UpdateSteps steps_;
  UpdateOrder order_;
  ReleaseCheck release_;
  const StopRequest* stop_;
  // The last release the service did not run on; kept for this process only,
  // so that an agent started again tries it once more (one left in place is
  // tried by the repair at that start).
  std::optional<Release> rolledBack_;
  InhibitorCheck inhibitors_;
  // The release whose verified package stays in tempDownloadPath while a lock
  // holds it back (downloading first); kept for this process only, since a
  // start removes a download that no update record names.
  std::optional<Release> kept_;
  PatchUpdates patches_;
};

}  // namespace ota
