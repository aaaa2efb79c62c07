/*
 * Sleeps on the calling thread and reads the wall clock, which can step backwards.
 */
#include "clock.h"

#include <chrono>
#include <thread>

namespace ota {

void SystemClock::sleepSeconds(std::int64_t seconds) {
  // With unitMs_ at 1000, 3 sleeps 3000 ms; at 10, 30 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * unitMs_));
}

std::int64_t SystemClock::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ota
