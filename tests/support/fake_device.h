// For tests: one fake device directory and managed service, for the update
// procedure and the start-up repair alike. Every operation logs one line and
// gives what the setup says: a state of the device, or a failure's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/device.h"
#include "error.h"
#include "store/release_epoch.h"
#include "support/call_log.h"
#include "support/unit_states.h"

namespace ota::testing {

inline const DevicePaths kDevicePaths{
    .downloadPath = "/d/main",
    .tempDownloadPath = "/d/main.tmp",
    .patchPath = "/d/main.patch",
    .backupDir = "/d/backup",
    .confPath = "/d/version.conf",
    .updateRecordPath = "/d/update-in-progress",
    .releaseEpochPath = "/d/release-epoch",
};

// Of the installed executable, and of the answered package.
inline constexpr const char* kOldDigest = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kNewDigest = "5d41402abc4b2a76b9719d911017c592";

// The record an update from 1.0 to 1.1 leaves when it is cut short.
inline const UpdateRecord kCutShort{.installed = "1.0",
                                    .answered = "1.1",
                                    .md5 = kNewDigest,
                                    .started = 1700000000000000000,
                                    .staging = "main_1700000000000000000.tmp"};

struct DeviceSetup {
  // What the device holds.
  std::optional<UpdateRecord> updateRecord = kCutShort;
  bool executablePresent = true;
  // What every later look at the executable finds (after a failed backup).
  bool presentAfterFailedBackup = true;
  bool executableBit = true;
  std::string digestInPlace = kOldDigest;
  // Of a download left in place; none when it is not there.
  std::optional<std::string> digestOfDownload = std::nullopt;
  std::string downloadedDigest = kNewDigest;  // what a download computes of what it wrote
  // The BLAKE2b texts, for a build with release keys: of the executable in
  // place, of a download left in place, and what a download computes.
  std::string blake2bInPlace = "";
  std::string blake2bOfDownload = "";
  std::string downloadedBlake2b = "";
  std::string recordedVersion = "1.0";  // in the version record
  // Of the executable a patch applies to, and of what applying the patch makes
  // (its BLAKE2b: none, the download's).
  std::string patchBaseDigest = kOldDigest;
  std::string patchedDigest = kNewDigest;
  std::optional<std::string> patchedBlake2b = std::nullopt;
  // The floor's file, its content without the line break; none: there is none.
  std::optional<std::string> releaseEpoch = std::nullopt;
  // The versions that cannot name a backup.
  std::vector<std::string> unnameable = {};
  // The failure's message, for each operation that fails.
  std::optional<std::string> removeTemporaries = std::nullopt;
  std::optional<std::string> readUpdate = std::nullopt;
  std::optional<std::string> writeUpdate = std::nullopt;
  std::optional<std::string> removeUpdate = std::nullopt;
  std::optional<std::string> stop = std::nullopt;
  bool stopTimedOut = false;  // the stop's failure is one of its time bound
  std::optional<std::string> stat = std::nullopt;
  std::optional<std::string> backup = std::nullopt;
  std::optional<std::string> download = std::nullopt;
  // The failed download keeps its part for the next attempt.
  bool downloadKeepsPart = false;
  // The address and digest of a part kept before the test begins; empty url: none.
  std::string keptPartUrl = "";
  std::string keptPartMd5 = "";
  std::optional<std::string> downloadDigest = std::nullopt;  // computed as the download runs
  std::optional<std::string> removeDownload = std::nullopt;
  std::optional<std::string> rollback = std::nullopt;
  std::optional<std::string> promote = std::nullopt;
  std::optional<std::string> patchBaseMd5 = std::nullopt;
  std::optional<std::string> patchDownload = std::nullopt;
  std::optional<std::string> patchApply = std::nullopt;
  std::optional<std::string> removePatch = std::nullopt;
  std::optional<std::string> md5 = std::nullopt;         // of the executable in place
  std::optional<std::string> executeBit = std::nullopt;  // the look at it
  std::optional<std::string> permiss = std::nullopt;
  std::optional<std::string> readVersion = std::nullopt;
  std::optional<std::string> writeVersion = std::nullopt;
  std::optional<std::string> readEpoch = std::nullopt;
  std::optional<std::string> writeEpoch = std::nullopt;
  std::optional<std::string> restart = std::nullopt;
  // The first restarts' outcomes, before restart applies.
  std::vector<std::optional<std::string>> restarts = {};
  std::optional<std::string> reboot = std::nullopt;
  // What each read of the unit's state gives, in turn; std::nullopt, or a read
  // beyond the list, gives a failure (no service manager on the bus).
  std::vector<std::optional<UnitState>> states = {kRunning, kRunning};
};

// The setup must outlive the fake; a test may change it between runs.
class FakeDevice : public DeviceDirectory, public ManagedService {
 public:
  FakeDevice(CallLog& log, const DeviceSetup& setup) : log_(log), s_(setup) {}

  const DevicePaths& paths() const override { return kDevicePaths; }

  Status removeRecordTemporaries() override {
    log_.add("remove temporaries");
    return outcome(s_.removeTemporaries);
  }
  Status writeUpdateRecord(const UpdateRecord& r) override {
    log_.add("write update " + kDevicePaths.updateRecordPath + " " + brackets(r.installed) + " " +
             brackets(r.answered) + " " + brackets(r.md5) + " " + std::to_string(r.started) + " " +
             r.staging);
    return outcome(s_.writeUpdate);
  }
  Result<std::optional<UpdateRecord>> readUpdateRecord() override {
    log_.add("read update " + kDevicePaths.updateRecordPath);
    if (s_.readUpdate) return fail(*s_.readUpdate);
    return s_.updateRecord;
  }
  Status removeUpdateRecord() override {
    log_.add("remove update " + kDevicePaths.updateRecordPath);
    return outcome(s_.removeUpdate);
  }

  Result<bool> executableExists() override {
    log_.add("stat " + kDevicePaths.downloadPath);
    if (s_.stat) return fail(*s_.stat);
    return ++looks_ == 1 ? s_.executablePresent : s_.presentAfterFailedBackup;
  }
  Result<bool> hasExecuteBit() override {
    log_.add("executable? " + kDevicePaths.downloadPath);
    if (s_.executeBit) return fail(*s_.executeBit);
    return s_.executableBit;
  }
  Status permiss() override {
    log_.add("permiss");
    return outcome(s_.permiss);
  }
  Result<std::string> calculateFileMD5(DeviceFile file) override {
    if (file == DeviceFile::kDownload) {
      log_.add("md5 " + kDevicePaths.tempDownloadPath);
      if (s_.digestOfDownload) return *s_.digestOfDownload;
      return fail("open " + kDevicePaths.tempDownloadPath + ": No such file or directory");
    }
    log_.add("md5 " + kDevicePaths.downloadPath);
    if (s_.md5) return fail(*s_.md5);
    return s_.digestInPlace;
  }

  Result<std::string> calculateFileBlake2b(DeviceFile file) override {
    const bool download = file == DeviceFile::kDownload;
    log_.add("blake2b " + (download ? kDevicePaths.tempDownloadPath : kDevicePaths.downloadPath));
    return download ? s_.blake2bOfDownload : s_.blake2bInPlace;
  }

  Status backupCurrentVersion(std::string_view version, const std::string& staging) override {
    log_.add("backup " + kDevicePaths.downloadPath + " " + kDevicePaths.backupDir + " " +
             brackets(version) + " " + staging);
    return outcome(s_.backup);
  }
  Status rollbackToBackup(const UpdateRecord& update) override {
    log_.add("rollback " + kDevicePaths.downloadPath + " " + kDevicePaths.backupDir + " " +
             brackets(update.installed) + " " + std::to_string(update.started) + " " +
             brackets(update.staging));
    return outcome(s_.rollback);
  }

  Result<DownloadedFile> downloadFile(std::string_view url, std::string_view md5) override {
    log_.add("download " + std::string(url) + " " + kDevicePaths.tempDownloadPath);
    askedDigests_.emplace_back(md5);
    kept_ = std::pair<std::string, std::string>();
    if (s_.download) {
      if (s_.downloadKeepsPart) kept_ = {std::string(url), std::string(md5)};
      return fail(*s_.download);
    }
    if (s_.downloadDigest) return DownloadedFile{.md5 = fail(*s_.downloadDigest)};
    return DownloadedFile{.md5 = s_.downloadedDigest, .blake2b = s_.downloadedBlake2b};
  }
  // The digest each download was given, in order.
  const std::vector<std::string>& askedDigests() const { return askedDigests_; }
  // A question about what the device knows, not a look at it: not logged.
  bool keepsDownloadPart() const override { return !kept().first.empty(); }
  void keepDownloadPartOnlyFor(std::string_view url, std::string_view md5) override {
    const auto& [keptUrl, keptMd5] = kept();
    if (keptUrl.empty() || (url == keptUrl && md5 == keptMd5)) return;
    (void)removeDownload();
  }
  Status removeDownload() override {
    log_.add("remove " + kDevicePaths.tempDownloadPath);
    if (s_.removeDownload) return fail(*s_.removeDownload);
    kept_ = std::pair<std::string, std::string>();
    return {};
  }
  Status promoteTempToFinal() override {
    log_.add("promote " + kDevicePaths.tempDownloadPath + " " + kDevicePaths.downloadPath);
    return outcome(s_.promote);
  }

  Result<std::string> calculatePatchBaseMD5(const PatchBase& base) override {
    log_.add("md5 " + baseOf(base));
    if (s_.patchBaseMd5) return fail(*s_.patchBaseMd5);
    return s_.patchBaseDigest;
  }
  Status downloadPatch(std::string_view url) override {
    log_.add("download " + std::string(url) + " " + kDevicePaths.patchPath);
    return outcome(s_.patchDownload);
  }
  Result<DownloadedFile> applyPatch(const PatchBase& base) override {
    log_.add("apply " + kDevicePaths.patchPath + " " + baseOf(base) + " " +
             kDevicePaths.tempDownloadPath);
    if (s_.patchApply) return fail(*s_.patchApply);
    return DownloadedFile{.md5 = s_.patchedDigest,
                          .blake2b = s_.patchedBlake2b.value_or(s_.downloadedBlake2b)};
  }
  Status removePatch() override {
    log_.add("remove " + kDevicePaths.patchPath);
    return outcome(s_.removePatch);
  }

  Result<std::string> readVersionFromConf() override {
    log_.add("read version " + kDevicePaths.confPath);
    if (s_.readVersion) return fail(*s_.readVersion);
    return s_.recordedVersion;
  }
  Status writeVersionToConf(std::string_view version) override {
    log_.add("record " + kDevicePaths.confPath + " " + brackets(version));
    return outcome(s_.writeVersion);
  }

  Result<std::uint32_t> readReleaseEpoch() override {
    log_.add("read epoch " + kDevicePaths.releaseEpochPath);
    if (s_.readEpoch) return fail(*s_.readEpoch);
    if (!s_.releaseEpoch) return 0;
    std::optional<std::uint32_t> epoch = parseReleaseEpoch(*s_.releaseEpoch);
    if (!epoch) return fail(kDevicePaths.releaseEpochPath + ": not a release epoch");
    return *epoch;
  }
  Status writeReleaseEpoch(std::uint32_t epoch) override {
    log_.add("write epoch " + kDevicePaths.releaseEpochPath + " " + std::to_string(epoch));
    return outcome(s_.writeEpoch);
  }

  // A question about a name, not a look at the device: not logged.
  bool canNameBackup(std::string_view version) const override {
    for (const std::string& name : s_.unnameable)
      if (name == version) return false;
    return true;
  }

  Status stopCarStartService() override {
    log_.add("stop");
    if (s_.stop && s_.stopTimedOut) {
      Error timedOut{*s_.stop};
      timedOut.timedOut = true;
      return std::unexpected(timedOut);
    }
    return outcome(s_.stop);
  }
  Status startCarStartService() override {
    log_.add("restart");
    const std::size_t call = restarts_++;
    return outcome(call < s_.restarts.size() ? s_.restarts[call] : s_.restart);
  }
  Status execReboot() override {
    log_.add("reboot");
    return outcome(s_.reboot);
  }
  Result<UnitState> readUnitState() override {
    log_.add("state?");
    const std::size_t read = stateReads_++;
    if (read < s_.states.size() && s_.states[read]) return *s_.states[read];
    return fail("connect to the bus: No such file or directory");
  }
  std::int64_t healthSeconds() const override { return 3; }

 private:
  static std::string brackets(std::string_view text) { return "[" + std::string(text) + "]"; }
  static std::string baseOf(const PatchBase& base) {
    return base.backedUp ? kDevicePaths.backupDir + "/main_" + base.installed
                         : kDevicePaths.downloadPath;
  }
  static Status outcome(const std::optional<std::string>& failure) {
    if (failure) return fail(*failure);
    return {};
  }

  CallLog& log_;
  const DeviceSetup& s_;
  // The address and digest of the part the download keeps (empty: none), once
  // the fake's own calls decided it; until then the setup's.
  std::pair<std::string, std::string> kept() const {
    return kept_ ? *kept_ : std::pair(s_.keptPartUrl, s_.keptPartMd5);
  }
  std::optional<std::pair<std::string, std::string>> kept_;
  std::vector<std::string> askedDigests_;
  int looks_ = 0;
  std::size_t restarts_ = 0;
  std::size_t stateReads_ = 0;
};

}  // namespace ota::testing
