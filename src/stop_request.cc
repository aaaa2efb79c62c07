#include "stop_request.h"

#include <signal.h>
#include <time.h>
#include <cerrno>
#include <cstring>

namespace ota {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Takes a pending stop signal: its number, or 0 when none is pending.
int takePending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  if (sigismember(&pending, SIGTERM) != 1 && sigismember(&pending, SIGINT) != 1) return 0;
  const sigset_t set = stopSignals();
  const timespec now{};
  const int taken = ::sigtimedwait(&set, nullptr, &now);
  return taken > 0 ? taken : 0;
}

}  // namespace

bool StopRequest::requested() const {
  if (signal_ != 0) return true;
  if (const int taken = takePending(); taken != 0) signal_ = taken;
  return signal_ != 0;
}

std::string StopRequest::signalName() const {
  if (!requested()) return "";
  const int signal = signal_;
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal);
}

bool StopRequest::sleepUnlessRequested(std::chrono::milliseconds duration) const {
  if (requested()) return false;
  using std::chrono::steady_clock;
  const steady_clock::time_point end = steady_clock::now() + duration;
  const sigset_t set = stopSignals();
  // A blocked stop signal that comes during the wait ends it; one that came
  // before it ends it at once.
  for (steady_clock::duration left = duration; left > steady_clock::duration::zero();
       left = end - steady_clock::now()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{
        .tv_sec = static_cast<time_t>(seconds.count()),
        .tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    const int taken = ::sigtimedwait(&set, nullptr, &timeout);
    if (taken > 0) {
      signal_ = taken;
      return false;
    }
    // EAGAIN: the time is up; EINTR: another signal (SIGCONT, say) woke it.
    if (errno == EAGAIN) break;
  }
  return !requested();
}

Status blockStopSignals() {
  const sigset_t set = stopSignals();
  if (int failed = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); failed != 0) {
    return fail(std::string("block SIGTERM and SIGINT: ") + std::strerror(failed), failed);
  }
  return {};
}

}  // namespace ota
