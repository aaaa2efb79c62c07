// For tests: a source of inhibitor locks that logs each look and gives, in
// turn, what the test lists: each look takes the first entry, and the last one
// stays for every later look (an empty list: no lock).
#pragma once

#include <optional>
#include <vector>

#include "agent/shutdown_locks.h"
#include "support/call_log.h"

namespace ota::testing {

using LockLook = Result<std::optional<InhibitorLock>>;

inline const InhibitorLock kDriving{.who = "carstart", .why = "driving", .uid = 1000, .pid = 4242};
inline const LockLook kNoLock = std::optional<InhibitorLock>{};
inline const LockLook kHeld = std::optional<InhibitorLock>{kDriving};
inline const LockLook kUnreadable = fail("connect to the bus: No such file or directory");

class FakeLocks : public ShutdownLocks {
 public:
  // The test may give other looks between runs.
  FakeLocks(CallLog& log, std::vector<LockLook> given) : looks(std::move(given)), log_(log) {}

  LockLook firstBlockingLock() override {
    log_.add("locks?");
    if (looks.empty()) return kNoLock;
    LockLook look = looks.front();
    if (looks.size() > 1) looks.erase(looks.begin());
    return look;
  }

  std::vector<LockLook> looks;

 private:
  CallLog& log_;
};

}  // namespace ota::testing
