#include "agent/retry_back_off.h"

#include <algorithm>

#include "agent/loop_waits.h"

namespace ota {

std::int64_t RetryBackOff::attemptFailed() {
  // The whole wait between two attempts doubles, the cycle's own 10 s included;
  // what is added on top never exceeds the long wait.
  if (failedBefore_) {
    extraSeconds_ =
        std::min(2 * (extraSeconds_ + kCycleStartSeconds) - kCycleStartSeconds, kLongWaitSeconds);
  }
  failedBefore_ = true;
  return extraSeconds_;
}

void RetryBackOff::reset() { *this = RetryBackOff(); }

}  // namespace ota
