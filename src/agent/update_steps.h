// The steps the update procedure and the start-up repair share. Each prints the
// failure it meets, in the same words wherever it is taken, and says whether it
// succeeded; the caller takes the next step either way.
#pragma once

#include <optional>
#include <string_view>

#include "agent/device.h"
#include "clock.h"
#include "console.h"
#include "store/update_record.h"

namespace ota {

class UpdateSteps {
 public:
  UpdateSteps(DeviceDirectory& device, ManagedService& service, Console& console, Clock& clock);

  // Whether the executable is in place; std::nullopt when that cannot be told.
  std::optional<bool> executablePresent() const;
  // Puts the backup named after the update's installed version back and gives
  // it the execute bit a copy loses. Returns whether a backup was put back.
  bool putBackupBack(const UpdateRecord& update) const;
  // Runs permiss: returns whether the executable now has its execute bits.
  bool makeExecutable() const;
  // Runs permiss unless the executable is known to have its execute bit:
  // returns whether it has it.
  bool makeRunnable() const;
  // The download onto the executable: returns whether it is in place.
  bool promoteDownload() const;
  // Removes the download; a failure is only printed.
  void removeDownload() const;
  // The same for a downloaded patch.
  void removePatch() const;
  // Returns whether the service was restarted.
  bool restartService() const;
  // Whether the last restart of these steps failed: the service may be down
  // until a restart succeeds.
  bool serviceLeftDown() const { return serviceLeftDown_; }
  // Restarts the service on a new executable and watches it through the health
  // window: returns whether it runs on it.
  bool restartOnNewExecutable() const;
  // Watches the service on the executable in place through the health window,
  // restarting it first only when it is not active: returns whether it runs on it.
  bool runsInPlace() const;
  // Returns whether the version was recorded.
  bool recordVersion(std::string_view version) const;
  // The update has ended: its record goes, unless the service still has to be
  // restarted (or the new version recorded) by the next start.
  void endUpdate(bool settled) const;

 private:
  DeviceDirectory& device_;
  ManagedService& service_;
  Console& console_;
  Clock& clock_;
  mutable bool serviceLeftDown_ = false;
};

}  // namespace ota
