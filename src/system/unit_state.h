// The managed unit's state as the service manager sees it, read over the system
// bus through systemd's own interface. Reading a unit's properties needs no
// privilege, only a system bus broker.
#pragma once

#include <string>

#include "error.h"
#include "system/bus_connection.h"

namespace ota {

struct UnitState {
  std::string activeState;  // active, activating, failed, inactive, ...
  std::string subState;     // running, exited, auto-restart, failed, ...
  std::string result;       // the service's result: success, exit-code, signal, ...
  // 32 lower-case hexadecimal digits, new at every start of the unit; empty
  // before its first one.
  std::string invocationId;

  bool operator==(const UnitState&) const = default;
};

// Fails when the bus cannot be reached, the service manager does not answer or
// the unit is not loaded (no such unit: nothing about it can be told).
Result<UnitState> readUnitState(const std::string& unit, const SystemBus& bus);

}  // namespace ota
