#include "agent/retry_back_off.h"

#include <algorithm>

#include "agent/loop_waits.h"

namespace ota {

void RetryBackOff::startAttempt(const AnswerData& update) {
  Update next{.version = update.Version, .md5 = update.MD5};
  if (attempted_ == next) return;
  reset();
  attempted_ = std::move(next);
}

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
