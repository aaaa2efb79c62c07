/*
 * Measures speed by the age of the newest bytes that make up the figure: arrived() keeps just
 * those arrivals, oldestNeeded() gives the moment they began, and the two questions compare that
 * moment with the window.
 */
#include "http/slow_transfer.h"

#include <algorithm>

namespace ota {

SlowTransferWatch::SlowTransferWatch(size_t bytes, std::chrono::milliseconds window,
                                     Clock::time_point start)
    : bytes_(bytes), window_(window), start_(start) {}

void SlowTransferWatch::arrived(size_t count, Clock::time_point at) {
  if (!enabled() || count == 0) return;
  recent_.push_back({at, count});
  held_ += count;
  // The oldest arrival goes once the later ones alone make up the figure.
  while (held_ - recent_.front().count >= bytes_) {
    held_ -= recent_.front().count;
    recent_.pop_front();
  }
}

SlowTransferWatch::Clock::time_point SlowTransferWatch::oldestNeeded() const {
  return held_ >= bytes_ ? recent_.front().at : start_;
}

bool SlowTransferWatch::tooSlow(Clock::time_point now) const {
  return enabled() && now - oldestNeeded() >= window_;
}

std::chrono::milliseconds SlowTransferWatch::untilTooSlow(Clock::time_point now) const {
  // Rounded up, since 0.4 ms cut to 0 would report the limit before tooSlow() does.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(oldestNeeded() + window_ - now);
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace ota
