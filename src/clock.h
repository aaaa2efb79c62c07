// Sleeping and the current time, injected so tests never wait for real.
#pragma once

#include <cstdint>
#include <vector>

namespace ota {

class Clock {
 public:
  virtual ~Clock() = default;
  // Sleeps for a built-in wait given in seconds of the configured wait unit.
  virtual void sleepSeconds(std::int64_t seconds) = 0;
  // Nanoseconds since the Unix epoch.
  virtual std::int64_t nowNanos() = 0;
};

class SystemClock : public Clock {
 public:
  // unitMs: milliseconds in one second of a built-in wait.
  explicit SystemClock(std::int64_t unitMs) : unitMs_(unitMs) {}
  void sleepSeconds(std::int64_t seconds) override;
  std::int64_t nowNanos() override;

 private:
  std::int64_t unitMs_;
};

// Records every sleep instead of sleeping; time advances only when a test says so.
class FakeClock : public Clock {
 public:
  void sleepSeconds(std::int64_t seconds) override { sleeps.push_back(seconds); }
  std::int64_t nowNanos() override { return now; }

  std::vector<std::int64_t> sleeps;
  std::int64_t now = 1'700'000'000'000'000'000;
};

}  // namespace ota
