// A request to stop the agent: SIGTERM (systemctl stop, a restart of the unit,
// a package removal) or SIGINT (Ctrl-C). Neither ends the process where it
// stands, which could leave the service stopped: both are blocked in every
// thread of the agent, so a request stays pending until the agent looks at it
// at a point where it can stop and leave the device sound. A wait the agent
// may give up ends the moment a request comes; there is no window between a
// look at the request and a sleep in which one could be missed.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "error.h"

namespace ota {

class StopRequest {
 public:
  // Whether a request has come: one made here, or a SIGTERM or SIGINT pending
  // for the process, which is then taken.
  bool requested() const;
  // "SIGTERM" or "SIGINT", once requested.
  std::string signalName() const;
  // Sleeps for duration, in real time, unless a request comes: then returns
  // false at once (also when it had come before).
  bool sleepUnlessRequested(std::chrono::milliseconds duration) const;
  // A request by signal number, as if it had been sent (tests make theirs so,
  // from any thread).
  void request(int signal) { signal_ = signal; }

 private:
  mutable std::atomic<int> signal_ = 0;
};

// Whether a request has come; nullptr stands for no one ever asking.
inline bool stopRequested(const StopRequest* stop) { return stop != nullptr && stop->requested(); }

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts from then on (threads inherit the mask): the entry's first step,
// before any thread is started. Commands the agent runs start with them
// unblocked.
Status blockStopSignals();

}  // namespace ota
