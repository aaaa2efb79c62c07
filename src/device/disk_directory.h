// The device directory on the device's own file system, through the store.
#pragma once

#include "agent/device.h"
#include "clock.h"
#include "console.h"
#include "http/http_client.h"
#include "store/download.h"

namespace ota {

class DiskDirectory : public DeviceDirectory {
 public:
  // A download (of a package or a patch) runs on a client made with client
  // and fails once it breaks the limits, which bound a package made from a
  // patch too; console and clock outlive it. signedReleases: a download's (and
  // a patched package's) BLAKE2b is taken as it is written.
  DiskDirectory(DevicePaths paths, HttpClientSettings client, DownloadLimits downloadLimits,
                Console& console, Clock& clock, bool signedReleases = false);

  const DevicePaths& paths() const override;
  Status removeRecordTemporaries() override;
  Status writeUpdateRecord(const UpdateRecord& record) override;
  Result<std::optional<UpdateRecord>> readUpdateRecord() override;
  Status removeUpdateRecord() override;
  Result<bool> executableExists() override;
  Result<bool> hasExecuteBit() override;
  Status permiss() override;
  Result<std::string> calculateFileMD5(DeviceFile file) override;
  Result<std::string> calculateFileBlake2b(DeviceFile file) override;
  Status backupCurrentVersion(std::string_view lastVersion,
                              const std::string& stagingName) override;
  Status rollbackToBackup(const UpdateRecord& update) override;
  Result<DownloadedFile> downloadFile(std::string_view url, std::string_view md5) override;
  bool keepsDownloadPart() const override;
  void keepDownloadPartOnlyFor(std::string_view url, std::string_view md5) override;
  Status removeDownload() override;
  Status promoteTempToFinal() override;
  Result<std::string> calculatePatchBaseMD5(const PatchBase& base) override;
  Status downloadPatch(std::string_view url) override;
  Result<DownloadedFile> applyPatch(const PatchBase& base) override;
  Status removePatch() override;
  Result<std::string> readVersionFromConf() override;
  Status writeVersionToConf(std::string_view version) override;
  Result<std::uint32_t> readReleaseEpoch() override;
  Status writeReleaseEpoch(std::uint32_t epoch) override;
  bool canNameBackup(std::string_view version) const override;

 private:
  const std::string& pathOf(DeviceFile file) const;
  std::string pathOf(const PatchBase& base) const;

  DevicePaths paths_;
  Console& console_;
  DownloadLimits downloadLimits_;
  bool signedReleases_;
  PackageDownloader downloads_;
  PackageDownloader patches_;
};

}  // namespace ota
