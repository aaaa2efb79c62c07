#include "device/disk_directory.h"

#include <utility>

#include "store/backup.h"
#include "store/backup_recovery.h"
#include "store/download.h"
#include "store/execute_bit.h"
#include "store/file_digest.h"
#include "store/file_io.h"
#include "store/md5.h"
#include "store/patch_apply.h"
#include "store/path_state.h"
#include "store/release_epoch.h"
#include "store/update_record.h"
#include "store/version_record.h"

namespace ota {

DiskDirectory::DiskDirectory(DevicePaths paths, HttpClientSettings client,
                             DownloadLimits downloadLimits, Console& console, Clock& clock,
                             bool signedReleases)
    : paths_(std::move(paths)),
      console_(console),
      downloadLimits_(downloadLimits),
      signedReleases_(signedReleases),
      downloads_(paths_.tempDownloadPath, client, downloadLimits, console, clock,
                 WriteEngine::kRing, signedReleases),
      // Every rule of the package's download, into a file of its own.
      patches_(paths_.patchPath, std::move(client), downloadLimits, console, clock) {}

const DevicePaths& DiskDirectory::paths() const { return paths_; }

Status DiskDirectory::removeRecordTemporaries() {
  // Both records are written through replaceWholeFile; the first failure is returned.
  Status update = removeFileDurably(replacementPath(paths_.updateRecordPath));
  Status version = removeFileDurably(replacementPath(paths_.confPath));
  return update ? version : update;
}

Status DiskDirectory::writeUpdateRecord(const UpdateRecord& record) {
  // The ota:: prefix is needed wherever a store function shares its method's name: inside the
  // class the bare name finds the member, whose parameters differ, and the call would not compile.
  return ota::writeUpdateRecord(paths_.updateRecordPath, record);
}

Result<std::optional<UpdateRecord>> DiskDirectory::readUpdateRecord() {
  return ota::readUpdateRecord(paths_.updateRecordPath);
}

Status DiskDirectory::removeUpdateRecord() { return removeFileDurably(paths_.updateRecordPath); }

Result<bool> DiskDirectory::executableExists() { return pathExists(paths_.downloadPath); }

Result<bool> DiskDirectory::hasExecuteBit() { return ota::hasExecuteBit(paths_.downloadPath); }

// Works on the executable's place, so a new release gets its bits after promotion, not while it is
// still the download.
Status DiskDirectory::permiss() { return ota::permiss(console_, paths_.downloadPath); }

// Any value other than kExecutable means the download. The reference points into paths_ and lives
// as long as this object.
const std::string& DiskDirectory::pathOf(DeviceFile file) const {
  return file == DeviceFile::kExecutable ? paths_.downloadPath : paths_.tempDownloadPath;
}

Result<std::string> DiskDirectory::calculateFileMD5(DeviceFile file) {
  return ota::calculateFileMD5(pathOf(file));
}

Result<std::string> DiskDirectory::calculateFileBlake2b(DeviceFile file) {
  return ota::calculateFileDigest(pathOf(file), DigestKind::kBlake2b512);
}

Status DiskDirectory::backupCurrentVersion(std::string_view lastVersion,
                                           const std::string& stagingName) {
  // The staging name comes from the caller, so the backup uses the very name already written in
  // the update record, even if the clock has moved since.
  return ota::backupCurrentVersion(paths_.downloadPath, paths_.backupDir, lastVersion, stagingName);
}

Status DiskDirectory::rollbackToBackup(const UpdateRecord& update) {
  // Also finds the staging file a backup cut short left, and copies across file
  // systems through the download's place.
  return restoreBackup(paths_.downloadPath, paths_.tempDownloadPath, paths_.backupDir, update);
}

Result<DownloadedFile> DiskDirectory::downloadFile(std::string_view url, std::string_view md5) {
  return downloads_.download(url, md5);
}

bool DiskDirectory::keepsDownloadPart() const { return downloads_.keepsPart(); }

void DiskDirectory::keepDownloadPartOnlyFor(std::string_view url, std::string_view md5) {
  // A removal that fails leaves the part known: it is tried again with the next answer.
  if (downloads_.keepsPart() && !downloads_.keepsPartOf(url, md5)) (void)removeDownload();
}

Status DiskDirectory::removeDownload() {
  Status removed = removeFileDurably(paths_.tempDownloadPath);
  if (removed) downloads_.forgetPart();
  return removed;
}

Status DiskDirectory::promoteTempToFinal() {
  return ota::promoteTempToFinal(paths_.tempDownloadPath, paths_.downloadPath, console_);
}

std::string DiskDirectory::pathOf(const PatchBase& base) const {
  if (!base.backedUp) return paths_.downloadPath;
  return paths_.backupDir + "/" + backupName(base.installed);
}

Result<std::string> DiskDirectory::calculatePatchBaseMD5(const PatchBase& base) {
  return ota::calculateFileMD5(pathOf(base));
}

Status DiskDirectory::downloadPatch(std::string_view url) {
  // Its digest is not known: it is the result's that is checked.
  Result<DownloadedFile> downloaded = patches_.download(url);
  if (!downloaded) return std::unexpected(downloaded.error());
  return {};
}

Result<DownloadedFile> DiskDirectory::applyPatch(const PatchBase& base) {
  // The result is a package: it has the package's bounds.
  return ota::applyPatch(pathOf(base), paths_.patchPath, paths_.tempDownloadPath,
                         downloadLimits_.largest, downloadLimits_.reserve, signedReleases_);
}

Status DiskDirectory::removePatch() {
  // A patch is used in the attempt that fetched it: no part of one is kept.
  Status removed = removeFileDurably(paths_.patchPath);
  if (removed) patches_.forgetPart();
  return removed;
}

Result<std::string> DiskDirectory::readVersionFromConf() {
  return ota::readVersionFromConf(paths_.confPath);
}

Status DiskDirectory::writeVersionToConf(std::string_view version) {
  return ota::writeVersionToConf(paths_.confPath, version);
}

Result<std::uint32_t> DiskDirectory::readReleaseEpoch() {
  return ota::readReleaseEpoch(paths_.releaseEpochPath);
}

Status DiskDirectory::writeReleaseEpoch(std::uint32_t epoch) {
  return ota::writeReleaseEpoch(paths_.releaseEpochPath, epoch);
}

// Asks about the version together with the backup directory, as backupCurrentVersion uses both.
bool DiskDirectory::canNameBackup(std::string_view version) const {
  return ota::canNameBackup(paths_.backupDir, version);
}

}  // namespace ota
