// How long the loop holds off an update that keeps failing after the service
// was stopped, so that one broken package on the server does not stop and
// restart the managed service every few seconds. Kept in memory only: an agent
// that starts again begins with the short wait.
#pragma once

#include <cstdint>

namespace ota {

// Attempts that fail follow each other 10, 20, 40, 80 ... s apart, at most as
// far apart as after the loop's long wait, whatever each one tried to install:
// a server whose version or address changes with every answer gets no faster
// retries than one that offers the same broken package.
class RetryBackOff {
 public:
  // An attempt failed after the service was stopped, or a service left down
  // could not be restarted. Returns the seconds to wait on top of the next
  // cycle's own wait.
  std::int64_t attemptFailed();
  // The device is up to date: the next failure is a first one again.
  void reset();

 private:
  bool failedBefore_ = false;
  std::int64_t extraSeconds_ = 0;
};

}  // namespace ota
