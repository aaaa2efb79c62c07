#include "clock.h"

#include <chrono>
#include <thread>

namespace ota {

void SystemClock::sleepSeconds(std::int64_t seconds) {
  // Blocked stop signals do not cut it short.
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * unitMs_));
}

bool SystemClock::waitSeconds(std::int64_t seconds) {
  const std::chrono::milliseconds duration(seconds * unitMs_);
  if (stop_ == nullptr) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  return stop_->sleepUnlessRequested(duration);
}

std::int64_t SystemClock::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ota
