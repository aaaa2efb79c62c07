// Sleeping and the current time, injected so tests never wait for real.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "stop_request.h"

namespace ota {

class Clock {
 public:
  virtual ~Clock() = default;
  // Sleeps for a built-in wait given in seconds of the configured wait unit,
  // the whole of it whatever comes meanwhile (the health window, say).
  virtual void sleepSeconds(std::int64_t seconds) = 0;
  // The same for a wait the agent gives up when it is asked to stop (between
  // cycles, before a retry): false, at once or as soon as the request comes.
  virtual bool waitSeconds(std::int64_t seconds) = 0;
  // Nanoseconds since the Unix epoch.
  virtual std::int64_t nowNanos() = 0;
};

class SystemClock : public Clock {
 public:
  // unitMs: milliseconds in one second of a built-in wait; stop ends the waits
  // that may be given up (nullptr: none is ever given up).
  explicit SystemClock(std::int64_t unitMs, const StopRequest* stop = nullptr)
      : unitMs_(unitMs), stop_(stop) {}
  void sleepSeconds(std::int64_t seconds) override;
  bool waitSeconds(std::int64_t seconds) override;
  std::int64_t nowNanos() override;

 private:
  std::int64_t unitMs_;
  const StopRequest* stop_;
};

// Records every sleep instead of sleeping; time advances only when a test says so.
// A wait is given up when stop, if set, has been requested.
class FakeClock : public Clock {
 public:
  void sleepSeconds(std::int64_t seconds) override { sleeps.push_back(seconds); }
  bool waitSeconds(std::int64_t seconds) override {
    sleeps.push_back(seconds);
    if (onWait) onWait();
    return !stopRequested(stop);
  }
  std::int64_t nowNanos() override { return now; }

  std::vector<std::int64_t> sleeps;
  std::int64_t now = 1'700'000'000'000'000'000;
  const StopRequest* stop = nullptr;
  // Runs at the start of each wait that may be given up (a test's stop request, say).
  std::function<void()> onWait;
};

}  // namespace ota
