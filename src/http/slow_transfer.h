// Tells when a transfer has become too slow to be worth waiting for: fewer than
// a given number of bytes arrived during the last stretch of time of a given
// length. A server that trickles a byte now and then never trips a bound on
// silence, but it trips this one.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace ota {

class SlowTransferWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Too slow once fewer than `bytes` bytes arrived within `window`, counted from
  // `start` until that many have come. A zero window or zero bytes: never.
  SlowTransferWatch(size_t bytes, std::chrono::milliseconds window, Clock::time_point start);

  void arrived(size_t count, Clock::time_point at);

  bool tooSlow(Clock::time_point now) const;
  // How long, from now, the transfer may go on without data before it is too
  // slow; zero when it already is. Only meaningful while enabled().
  std::chrono::milliseconds untilTooSlow(Clock::time_point now) const;
  bool enabled() const { return bytes_ > 0 && window_.count() > 0; }

 private:
  struct Arrival {
    Clock::time_point at;
    size_t count;
  };
  // When the newest `bytes_` bytes began to arrive; start_ while fewer came.
  Clock::time_point oldestNeeded() const;

  size_t bytes_;
  std::chrono::milliseconds window_;
  Clock::time_point start_;
  // Only the arrivals that make up the newest `bytes_` bytes, oldest first: at
  // most `bytes_` entries, whatever the rate.
  std::deque<Arrival> recent_;
  size_t held_ = 0;  // bytes in recent_
};

}  // namespace ota
