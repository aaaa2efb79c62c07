// The inhibitor locks applications take through logind, read over the system
// bus: an application says "not now" to a shutdown or a reboot with one in
// block mode (systemd-inhibit --what=shutdown --mode=block, or logind's Inhibit
// call). Listing them needs no privilege, only a system bus broker and logind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "system/bus_connection.h"

namespace ota {

// A lock as logind lists it; who and why are the holder's own texts.
struct InhibitorLock {
  std::string who;
  std::string why;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;

  bool operator==(const InhibitorLock&) const = default;
};

// The first lock in logind's list whose mode is block and whose what (a
// colon-separated list) names shutdown; std::nullopt when none does (delay
// locks never count). Fails when the bus cannot be reached, logind does not
// answer or answers in another shape. The answer is read only as far as the
// first lock that counts.
Result<std::optional<InhibitorLock>> firstShutdownBlock(const SystemBus& bus);

}  // namespace ota
