// Start-up repair after an update the agent did not live to finish: killed, or
// the power cut, between the stop of the service and the end of the update. The
// update's record is then still there; it names the installed version, the
// answered one and its digest. The next query may fail for a long time, so the
// device is put right before polling starts. Without the record nothing is done.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/update_procedure.h"
#include "console.h"
#include "error.h"
#include "store/update_record.h"

namespace ota {

struct RecoveryOperations {
  // std::nullopt when no update was cut short.
  std::function<Result<std::optional<UpdateRecord>>(const std::string& path)> readUpdateRecord;
  std::function<Status(const std::string& path)> removeUpdateRecord;
  // True when present, false when missing, a failure when it cannot be told.
  std::function<Result<bool>(const std::string& path)> pathExists;
  // Puts the backup named after the update's installed version back onto
  // downloadPath (or the update's staging file, left by a backup cut short).
  std::function<Status(const std::string& downloadPath, const std::string& backupDir,
                       const UpdateRecord& update)>
      restoreBackup;
  std::function<Status(const std::string& tempPath, const std::string& finalPath)>
      promoteTempToFinal;
  std::function<Result<bool>(const std::string& path)> hasExecuteBit;
  std::function<Status()> makeExecutable;  // on downloadPath
  std::function<Result<std::string>(const std::string& path)> calculateFileMD5;
  // A missing record reads as the empty version.
  std::function<Result<std::string>(const std::string& confPath)> readVersionFromConf;
  std::function<Status(const std::string& confPath, std::string_view version)> writeVersionToConf;
  std::function<Status()> restartService;
};

// When the update record is there: says which update was cut short, puts the
// backup of the installed version back when no executable is in place (or,
// without one, promotes a download that has the answered digest), gives the
// executable its execute bit, records the answered version when the
// executable has the answered digest (it is then the verified new one),
// restarts the service and removes the record. The record stays when the
// restart or that recording failed, so the next start tries again. Other
// failures are printed and the next step taken all the same. A record that
// cannot be read stays too; with no executable in place, the backup named
// after the version in the version record is put back before the restart.
void recoverInterruptedUpdate(const UpdatePaths& paths, const RecoveryOperations& ops,
                              Console& console);

}  // namespace ota
