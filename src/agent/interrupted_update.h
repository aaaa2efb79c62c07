// Start-up repair after an update the agent did not live to finish: killed, or
// the power cut, between the stop of the service and the end of the update. The
// update's record is then still there; it names the installed version, the
// answered one and its digest. The next query may fail for a long time, so the
// device is put right before polling starts. Without the record nothing is done.
#pragma once

#include "agent/device.h"
#include "clock.h"
#include "console.h"
#include "store/release_keys.h"

namespace ota {

// When the update record is there: says which update was cut short, puts the
// backup of the installed version back when no executable is in place (or,
// without one, promotes a download that has the answered digest), gives the
// executable its execute bit and restarts the service. When the executable has
// the answered digest (it is then the verified new one) the service is watched
// through the health window: the answered version is recorded once it runs on
// it, and the installed version's backup goes back (and is restarted) when it
// does not. Then the record goes. It stays when the last restart or that
// recording failed, so the next start tries again. Other failures are printed
// and the next step taken all the same. A record that cannot be read stays
// too; with no executable in place, the backup named after the version in the
// version record is put back before the restart.
// With release keys, a file counts as the answered one only when the record's
// signature holds for it too.
void recoverInterruptedUpdate(DeviceDirectory& device, ManagedService& service, Console& console,
                              Clock& clock, ReleaseKeys releaseKeys = {});

}  // namespace ota
