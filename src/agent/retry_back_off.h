// How long the loop holds off an update that keeps failing after the service
// was stopped, so that one broken package on the server does not stop and
// restart the managed service every few seconds. Kept in memory only: an agent
// that starts again begins with the short wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/protocol/records.h"

namespace ota {

// The attempts at one update (the same version and digest, whatever address
// the package comes from: a signed address changes with every answer) follow
// each other 10, 20, 40, 80 ... s apart while each one fails, at most as far
// apart as after the loop's long wait.
class RetryBackOff {
 public:
  // The loop is about to try this update; any other than the one that failed
  // last starts over with the short wait.
  void startAttempt(const AnswerData& update);
  // The attempt given to startAttempt() failed after the service was stopped.
  // Returns the seconds to wait on top of the next cycle's own wait.
  std::int64_t attemptFailed();
  // The device is up to date: the next failure is a first one again.
  void reset();

 private:
  struct Update {
    std::string version;
    std::string md5;
    bool operator==(const Update&) const = default;
  };

  std::optional<Update> attempted_;
  bool failedBefore_ = false;
  std::int64_t extraSeconds_ = 0;
};

}  // namespace ota
