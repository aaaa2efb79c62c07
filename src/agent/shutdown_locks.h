// Whether an application holds the device busy: a block inhibitor lock on
// shutdown, which defers the stop of an update and its reboot in a build that
// honours them. The agent is given logind's; tests give a fake.
#pragma once

#include <optional>

#include "error.h"
#include "system/inhibitor_locks.h"

namespace ota {

class ShutdownLocks {
 public:
  virtual ~ShutdownLocks() = default;
  // The first lock that blocks a shutdown; std::nullopt when none does; a
  // failure when that cannot be told.
  virtual Result<std::optional<InhibitorLock>> firstBlockingLock() = 0;
};

}  // namespace ota
