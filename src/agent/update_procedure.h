// The update procedure: replace the managed executable with the version the
// server names, verified by its MD5, and reboot; put the previous executable
// back and restart the service when the new one cannot be had.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/polling_loop.h"
#include "agent/protocol/records.h"
#include "clock.h"
#include "console.h"
#include "error.h"
#include "store/download.h"
#include "store/update_record.h"

namespace ota {

struct UpdatePaths {
  std::string downloadPath;      // the managed executable
  std::string tempDownloadPath;  // where a download lands before promotion
  std::string backupDir;
  std::string confPath;  // the installed version record
  // The record of an update under way, there from just before the stop until
  // the update has ended (it stays when the service could not be restarted).
  std::string updateRecordPath;
};

// The operations the procedure orders. The agent wires the real ones; each
// prints at most its own success line and returns its failure.
struct UpdateOperations {
  std::function<Status(const std::string& path, const UpdateRecord& record)> writeUpdateRecord;
  // Durably; a record that is already gone counts as removed.
  std::function<Status(const std::string& path)> removeUpdateRecord;
  std::function<Status()> stopService;
  std::function<Status()> restartService;
  // True when present, false when missing, a failure when it cannot be told.
  std::function<Result<bool>(const std::string& path)> pathExists;
  // Through the staging file the update's record names.
  std::function<Status(const std::string& downloadPath, const std::string& backupDir,
                       std::string_view version, const std::string& stagingName)>
      backupCurrentVersion;
  // The download brings the MD5 of what it wrote.
  std::function<Result<DownloadedFile>(std::string_view url, const std::string& filePath)>
      downloadFile;
  // Of the executable in place, to tell whether it is already the answered one.
  std::function<Result<std::string>(const std::string& filePath)> calculateFileMD5;
  // A file that is already gone counts as removed.
  std::function<Status(const std::string& path)> removeFile;
  // Puts the backup named after the update's installed version back onto
  // downloadPath (or the update's staging file, left by a backup cut short).
  std::function<Status(const std::string& downloadPath, const std::string& backupDir,
                       const UpdateRecord& update)>
      rollbackToBackup;
  // Whether the file at path may be executed (a backup made by copying may not).
  std::function<Result<bool>(const std::string& path)> hasExecuteBit;
  std::function<Status(const std::string& tempPath, const std::string& finalPath)>
      promoteTempToFinal;
  std::function<Status(const std::string& confPath, std::string_view version)> writeVersionToConf;
  std::function<Status()> makeExecutable;  // on downloadPath
  std::function<Status()> reboot;
};

class UpdateProcedure {
 public:
  UpdateProcedure(UpdatePaths paths, UpdateOperations operations, Console& console, Clock& clock);

  // Runs the whole procedure from the installed version to the answer's
  // version; the result tells the polling loop how long to wait.
  NextWait run(const std::string& lastVersion, const ResponseData& answer) const;

 private:
  // Whether the executable in place is the answered one, runnable: installed
  // by an attempt that could not record its version.
  bool answeredInPlace(const AnswerData& answer) const;
  NextWait recordInPlace(const AnswerData& answer) const;
  NextWait installVerified(const UpdateRecord& update) const;
  void removeDownload() const;
  // Each returns whether the service was restarted.
  bool rollBack(const UpdateRecord& update) const;
  void putBackupBack(const UpdateRecord& update) const;
  bool makeExecutable() const;
  bool restartService() const;
  // The update has ended: its record goes, unless the service still has to be
  // restarted (or the new version recorded) by the next start.
  void endUpdate(bool settled) const;

  UpdatePaths paths_;
  UpdateOperations ops_;
  Console& console_;
  Clock& clock_;
};

}  // namespace ota
