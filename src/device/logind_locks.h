// The device's block inhibitor locks, as logind lists them over the bus.
#pragma once

#include <optional>
#include <utility>

#include "agent/shutdown_locks.h"
#include "system/bus_connection.h"
#include "system/inhibitor_locks.h"

namespace ota {

class LogindLocks : public ShutdownLocks {
 public:
  explicit LogindLocks(SystemBus bus) : bus_(std::move(bus)) {}

  Result<std::optional<InhibitorLock>> firstBlockingLock() override {
    return firstShutdownBlock(bus_);
  }

 private:
  SystemBus bus_;
};

}  // namespace ota
