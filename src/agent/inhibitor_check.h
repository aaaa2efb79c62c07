// The looks at the inhibitor locks in a build that honours them: before the
// stop of an update, and before its reboot. A lock that counts holds the update
// back, or the reboot until it is gone; locks that cannot be read hold nothing
// back, since an agent that can never update cannot be mended remotely.
// Without a lock source nothing is read, waited for or printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/shutdown_locks.h"
#include "clock.h"
#include "console.h"

namespace ota {

// Seconds between two looks while a lock defers the reboot.
inline constexpr std::int64_t kLockLookSeconds = 10;

class InhibitorCheck {
 public:
  // locks may be null; console and clock outlive the check.
  InhibitorCheck(ShutdownLocks* locks, Console& console, Clock& clock)
      : locks_(locks), console_(console), clock_(clock) {}

  // Whether a lock holds back the update to the release named by version and
  // md5: prints "设备正忙，推迟更新: <who>: <why>", once while the same release
  // is held back by the same holder (the same who, why, uid and pid).
  bool holdsBack(std::string_view version, std::string_view md5);
  // Returns once no lock counts, looking every kLockLookSeconds, or once the
  // clock gives up a wait (a stop request); prints "设备正忙，推迟重启: <who>:
  // <why>" at the first look that finds one.
  void waitForReboot();
  // The held-back release is no longer answered: a later hold is printed anew.
  void forgetHeldBack() { heldBack_.reset(); }

 private:
  struct HeldBack {
    std::string version;
    std::string md5;
    InhibitorLock holder;
    bool operator==(const HeldBack&) const = default;
  };

  // The lock that counts, or std::nullopt when none does or the locks cannot
  // be read (which is printed).
  std::optional<InhibitorLock> look();

  ShutdownLocks* locks_;
  Console& console_;
  Clock& clock_;
  std::optional<HeldBack> heldBack_;
};

// "<who>: <why>", each escaped as versions are in lines and cut to at most
// 200 bytes, never inside an escape or a UTF-8 sequence.
std::string holderText(const InhibitorLock& lock);

}  // namespace ota
