// Start-up repair after an update the agent did not live to finish: killed, or
// the power cut, between the stop of the service and the end of the update. The
// update's record is then still there; it names the installed version, the
// answered one and its digest. The identity may be missing and the next query
// may fail for a long time, so the device is put right before anything else;
// an update of this agent's own that could not restart the service leaves its
// record, and the repair runs again before each query until the service is
// restarted. Without the record nothing is done.
#pragma once

#include <optional>

#include "agent/device.h"
#include "agent/release_check.h"
#include "agent/update_steps.h"
#include "clock.h"
#include "console.h"
#include "store/release_keys.h"
#include "store/update_record.h"

namespace ota {

// What a repair tells the agent that goes on polling.
struct RepairOutcome {
  bool recordFound = false;  // an update record was there, readable or not
  // The record's update, when the service did not run on its answered release
  // and, with no backup to take it back, that release stays in place: it is
  // not to be taken for installed.
  std::optional<UpdateRecord> failedInPlace = std::nullopt;
};

// When the update record is there: says which update was cut short, puts the
// backup of the installed version back when no executable is in place (or,
// without one, promotes a download that has the answered digest), removes any
// other download, gives the executable its execute bit and restarts the
// service. When the executable has the answered digest (it is then the
// verified new one) the service is watched through the health window: the
// answered version is recorded once it runs on it, and the installed version's
// backup goes back (and is restarted) when it does not. Another executable in
// place is the installed one: a version record naming the answered version
// goes back to the installed one. Then the record goes. It stays when the last
// restart or a recording failed, or when the release the service did not run
// on stays in place for want of a backup, so the next start tries again. Other
// failures are printed and the next step taken all the same. A record that
// cannot be read stays too; with no executable in place, the backup named
// after the version in the version record is put back before the restart.
// Without the record, an agent was cut short at most in a download with the
// service running (downloading before the stop), or left the part of a
// download that ran out of time: the download left behind is removed,
// silently, unless it is a part this process keeps to continue, and nothing
// else is done.
// With release keys, a file counts as the answered one only when the record's
// signature holds for it too.
RepairOutcome recoverInterruptedUpdate(const UpdateSteps& steps, const ReleaseCheck& release,
                                       DeviceDirectory& device, Console& console);
// The same through steps and checks of its own.
RepairOutcome recoverInterruptedUpdate(DeviceDirectory& device, ManagedService& service,
                                       Console& console, Clock& clock,
                                       ReleaseKeys releaseKeys = {});

}  // namespace ota
