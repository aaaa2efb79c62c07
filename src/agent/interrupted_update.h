// Start-up repair after an update the agent did not live to finish: killed, or
// the power cut, while the service was stopped, the executable was in the
// backup directory or the new one still lacked its execute bit. The next query
// may fail for a long time, so the device is put right before polling starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/update_procedure.h"
#include "console.h"
#include "error.h"

namespace ota {

struct RecoveryOperations {
  std::function<Result<std::string>()> readInstalledVersion;
  // True when present, false when missing, a failure when it cannot be told.
  std::function<Result<bool>(const std::string& path)> pathExists;
  // Puts the backup named after version back onto downloadPath (or the staging
  // file a backup cut short between its renames left behind).
  std::function<Status(const std::string& downloadPath, const std::string& backupDir,
                       std::string_view version)>
      restoreBackup;
  std::function<Result<bool>(const std::string& path)> hasExecuteBit;
  std::function<Status()> makeExecutable;  // on downloadPath
  // Starts the service unless it runs already.
  std::function<Status()> ensureServiceRunning;
};

// With no executable in place, puts the backup of the recorded version back;
// gives an executable without its execute bit that bit; then makes sure the
// service runs. Failures are printed and the next step taken all the same: the
// polling loop (and the next update) follows whatever this leaves.
void recoverInterruptedUpdate(const UpdatePaths& paths, const RecoveryOperations& ops,
                              Console& console);

}  // namespace ota
