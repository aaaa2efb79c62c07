// What the update procedure and the start-up repair act on: the device
// directory (the managed executable, its backups, the download and the two
// records) and the managed service. The agent is given the real ones; tests give
// a fake. Each operation prints at most its own success line and returns its
// failure; the caller decides what to print and whether to go on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "store/download.h"
#include "store/update_record.h"
#include "system/unit_state.h"

namespace ota {

// The files of the device directory, fixed when it is built.
struct DevicePaths {
  std::string downloadPath;      // the managed executable
  std::string tempDownloadPath;  // where a download lands before promotion
  std::string patchPath;         // where a patch lands before it makes the download
  std::string backupDir;         // the backups of the executable, one per version
  std::string confPath;          // the installed version record
  // The record of an update under way, there from just before the stop until
  // the update has ended (it stays when the service could not be restarted).
  std::string updateRecordPath;
  // The highest release epoch this device committed; only a build with release
  // keys reads or writes it.
  std::string releaseEpochPath = {};
};

// The two files whose digest is taken.
enum class DeviceFile {
  kExecutable,  // downloadPath
  kDownload,    // tempDownloadPath
};

// The executable a patch applies to, the one the device runs: still at
// downloadPath, or moved into its backup by the update under way.
struct PatchBase {
  bool backedUp = false;
  std::string installed;  // the version its backup is named after
};

class DeviceDirectory {
 public:
  virtual ~DeviceDirectory() = default;

  // For the lines that name them.
  virtual const DevicePaths& paths() const = 0;

  // Durably: the temporary files the two records are written under before
  // their rename, which a cut in the middle of a write leaves behind. Nothing
  // else is touched; one already gone counts as removed.
  virtual Status removeRecordTemporaries() = 0;
  // Durably, at updateRecordPath.
  virtual Status writeUpdateRecord(const UpdateRecord& record) = 0;
  // std::nullopt when no update was cut short.
  virtual Result<std::optional<UpdateRecord>> readUpdateRecord() = 0;
  // Durably; a record that is already gone counts as removed.
  virtual Status removeUpdateRecord() = 0;

  // Whether the executable is at downloadPath; a failure when that cannot be told.
  virtual Result<bool> executableExists() = 0;
  // Whether the executable may be executed (a backup made by copying may not).
  virtual Result<bool> hasExecuteBit() = 0;
  // Gives the executable its execute bits.
  virtual Status permiss() = 0;
  virtual Result<std::string> calculateFileMD5(DeviceFile file) = 0;
  // Of the same file, the digest a release's signature signs; asked only by an
  // agent built with release keys.
  virtual Result<std::string> calculateFileBlake2b(DeviceFile file) = 0;

  // Moves the executable into backupDir under the backup name of lastVersion,
  // through the staging file of that name.
  virtual Status backupCurrentVersion(std::string_view lastVersion,
                                      const std::string& stagingName) = 0;
  // Puts the backup named after the update's installed version back onto
  // downloadPath (or the update's staging file, left by a backup cut short).
  virtual Status rollbackToBackup(const UpdateRecord& update) = 0;

  // Into tempDownloadPath; brings the MD5 of what it wrote (and its BLAKE2b,
  // when the directory was made for signed releases). md5: the answer's
  // digest, which a download spliced from two files may be fetched again for.
  virtual Result<DownloadedFile> downloadFile(std::string_view url, std::string_view md5) = 0;
  // Whether tempDownloadPath holds the part of a download that ran out of its
  // time, kept for the next download of the same package (address and digest).
  virtual bool keepsDownloadPart() const = 0;
  // Removes such a part unless it is of this package; an empty url: whatever
  // it is of (the device is up to date).
  virtual void keepDownloadPartOnlyFor(std::string_view url, std::string_view md5) = 0;
  // Of tempDownloadPath, durably (a power cut must not bring back a file the
  // size of the executable); one that is already gone counts as removed.
  virtual Status removeDownload() = 0;
  // Moves the download onto downloadPath, with its execute bits when it can.
  virtual Status promoteTempToFinal() = 0;

  // Of the executable a patch applies to.
  virtual Result<std::string> calculatePatchBaseMD5(const PatchBase& base) = 0;
  // Into patchPath, with every rule of a download.
  virtual Status downloadPatch(std::string_view url) = 0;
  // Makes the download from the patch in patchPath and base; brings the
  // digests of what it wrote, as downloadFile does.
  virtual Result<DownloadedFile> applyPatch(const PatchBase& base) = 0;
  // Of patchPath, durably; one that is already gone counts as removed.
  virtual Status removePatch() = 0;

  // The installed version; a missing record reads as the empty version.
  virtual Result<std::string> readVersionFromConf() = 0;
  virtual Status writeVersionToConf(std::string_view version) = 0;

  // The floor at releaseEpochPath: 0 when there is none; a failure when it
  // cannot be read or holds no epoch (store/release_epoch.h).
  virtual Result<std::uint32_t> readReleaseEpoch() = 0;
  // Durably: a new file flushed and renamed over the old one.
  virtual Status writeReleaseEpoch(std::uint32_t epoch) = 0;

  // Whether a version can name its backup in backupDir; one that cannot would
  // install, and then fail the backup of every later update.
  virtual bool canNameBackup(std::string_view version) const = 0;
};

// The managed service, carstart.service, and the device it runs on.
class ManagedService {
 public:
  virtual ~ManagedService() = default;

  virtual Status stopCarStartService() = 0;
  // A restart, so it also works on a service that still runs.
  virtual Status startCarStartService() = 0;
  virtual Status execReboot() = 0;
  // The unit as the service manager sees it; a failure when that cannot be
  // told (no service manager, no bus, no such unit).
  virtual Result<UnitState> readUnitState() = 0;
  // How long a restarted service must stay up, in seconds of the wait unit.
  virtual std::int64_t healthSeconds() const = 0;
};

}  // namespace ota
