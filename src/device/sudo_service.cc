#include "device/sudo_service.h"

#include <utility>

#include "system/commands.h"

namespace ota {

SudoService::SudoService(std::string unit, SystemBus bus, ProcessLimits commandLimits,
                         std::int64_t healthSeconds, Console& console)
    : unit_(std::move(unit)),
      bus_(std::move(bus)),
      commandLimits_(commandLimits),
      healthSeconds_(healthSeconds),
      console_(console) {}

Status SudoService::stopCarStartService() {
  // The qualifier is needed: inside the class the plain name finds this member, which takes no
  // arguments.
  return ota::stopCarStartService(console_, unit_, commandLimits_);
}

Status SudoService::startCarStartService() {
  return ota::startCarStartService(console_, unit_, commandLimits_);
}

Status SudoService::execReboot() { return ota::execReboot(console_, commandLimits_); }

Result<UnitState> SudoService::readUnitState() { return ota::readUnitState(unit_, bus_); }

std::int64_t SudoService::healthSeconds() const { return healthSeconds_; }

}  // namespace ota
