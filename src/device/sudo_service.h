// The managed service through sudo and systemctl, its state read from the
// service manager over the bus.
#pragma once

#include <cstdint>
#include <string>

#include "agent/device.h"
#include "console.h"
#include "system/subprocess.h"
#include "system/unit_state.h"

namespace ota {

class SudoService : public ManagedService {
 public:
  // Each command is ended, and fails, beyond commandLimits; console outlives it.
  SudoService(std::string unit, SystemBus bus, ProcessLimits commandLimits,
              std::int64_t healthSeconds, Console& console);

  Status stopCarStartService() override;
  Status startCarStartService() override;
  Status execReboot() override;
  Result<UnitState> readUnitState() override;
  std::int64_t healthSeconds() const override;

 private:
  std::string unit_;
  SystemBus bus_;
  ProcessLimits commandLimits_;
  std::int64_t healthSeconds_;
  Console& console_;
};

}  // namespace ota
