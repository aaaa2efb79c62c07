#include "system/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <utility>

#include "fd.h"
#include "text.h"

extern char** environ;

namespace ota {

namespace {

// "killed" for SIGKILL, "segmentation fault" for SIGSEGV, and so on.
std::string signalDescription(int sig) {
  const char* description = ::sigdescr_np(sig);
  return lowerCase(description ? description : "signal " + std::to_string(sig));
}

std::string startFailure(const std::string& program, int error) {
  if (error == ENOENT) return program + ": executable file not found in $PATH";
  return "start " + program + ": " + std::strerror(error);
}

std::string waitFailure(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a bounded wait looks at the time while nothing happens.
constexpr milliseconds kTick{50};

// "120 s", or "250 ms" when it is no whole number of seconds.
std::string describeDuration(milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// Waits for a started program and its output, within the limits; ends it and
// everything in its process group when it runs longer.
class ProcessBound {
 public:
  ProcessBound(pid_t pid, const ProcessLimits& limits)
      : pid_(pid), limits_(limits), nextStep_(SteadyClock::now() + limits.timeLimit) {}

  // Sends the signals that are due; false once there is nothing left to wait for.
  bool stillWaiting() {
    if (limits_.timeLimit.count() <= 0) return true;
    const SteadyClock::time_point now = SteadyClock::now();
    if (now < nextStep_) return true;
    switch (stage_) {
      case Stage::running:
        ::kill(-pid_, SIGTERM);
        ::kill(-pid_, SIGCONT);  // a stopped program sees the SIGTERM only once continued
        stage_ = Stage::terminated;
        break;
      case Stage::terminated:
        ::kill(-pid_, SIGKILL);
        stage_ = Stage::killed;
        break;
      case Stage::killed:
        // It outlived SIGKILL (a process of another user in its group, or one
        // stuck in the kernel) or such a process keeps its output: waiting on
        // would hold the agent for ever, so it is left unreaped.
        return false;
    }
    nextStep_ = now + limits_.grace;
    return true;
  }
  // How long the next wait may last, in milliseconds: -1 for no bound.
  int waitMs() const {
    if (limits_.timeLimit.count() <= 0) return -1;
    auto left = std::chrono::duration_cast<milliseconds>(nextStep_ - SteadyClock::now());
    return static_cast<int>(std::clamp(left, milliseconds(1), kTick).count());
  }
  bool endedByUs() const { return stage_ != Stage::running; }
  // What was done to a program that ran too long.
  std::string description(bool ended) const {
    std::string text = "no end within " + describeDuration(limits_.timeLimit) + ": ";
    if (!ended) return text + "still running after SIGTERM and SIGKILL";
    if (stage_ == Stage::terminated) return text + "ended by SIGTERM";
    return text + "ended by SIGKILL " + describeDuration(limits_.grace) + " after SIGTERM";
  }

 private:
  enum class Stage { running, terminated, killed };
  pid_t pid_;
  ProcessLimits limits_;
  Stage stage_ = Stage::running;
  SteadyClock::time_point nextStep_;
};

// "<call>: <reason>" for a spawn setting that could not be made.
Error setupFailure(const char* call, int error) {
  return Error{std::string(call) + ": " + std::strerror(error), error};
}

// The spawn settings, released on every path. A setting that cannot be made
// fails the start: a child spawned without it would hold the wrong descriptors
// or signals.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (actionsMade_) posix_spawn_file_actions_destroy(&actions_);
    if (attributesMade_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input empty, standard output and error into output, and no other
  // descriptor of the agent left open in the child. The agent ignores SIGPIPE;
  // the child starts with every signal at its default and none blocked, in a
  // group of its own, so that ending it at the bound reaches what it started.
  Status make(int output) {
    if (int r = posix_spawn_file_actions_init(&actions_); r != 0) {
      return std::unexpected(setupFailure("posix_spawn_file_actions_init", r));
    }
    actionsMade_ = true;
    if (int r = posix_spawnattr_init(&attributes_); r != 0) {
      return std::unexpected(setupFailure("posix_spawnattr_init", r));
    }
    attributesMade_ = true;
    sigset_t allSignals;
    sigset_t noSignals;
    sigfillset(&allSignals);
    sigemptyset(&noSignals);
    // Every setting is made in turn; the first that failed is reported.
    const std::pair<const char*, int> settings[] = {
        {"posix_spawn_file_actions_addopen",
         posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)},
        {"posix_spawn_file_actions_adddup2",
         posix_spawn_file_actions_adddup2(&actions_, output, 1)},
        {"posix_spawn_file_actions_adddup2",
         posix_spawn_file_actions_adddup2(&actions_, output, 2)},
        {"posix_spawn_file_actions_addclosefrom_np",
         posix_spawn_file_actions_addclosefrom_np(&actions_, 3)},
        {"posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&attributes_, &allSignals)},
        {"posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attributes_, &noSignals)},
        {"posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&attributes_, 0)},
        {"posix_spawnattr_setflags",
         posix_spawnattr_setflags(
             &attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP)},
    };
    for (const auto& [call, r] : settings) {
      if (r != 0) return std::unexpected(setupFailure(call, r));
    }
    return {};
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actionsMade_ = false;
  bool attributesMade_ = false;
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessLimits& limits) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.failure = "no program to run";
    return result;
  }
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      result.failure = "start " + argv[0] + ": argument contains a NUL byte";
      return result;
    }
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.failure = "start " + argv[0] + ": pipe: " + std::strerror(errno);
    return result;
  }
  Fd output(pipeFds[0]);
  Fd outputEnd(pipeFds[1]);

  SpawnSetup setup;
  if (Status made = setup.make(outputEnd.get()); !made) {
    result.failure = "start " + argv[0] + ": " + made.error().message;
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int spawnError =
      ::posix_spawnp(&pid, args[0], setup.actions(), setup.attributes(), args.data(), environ);
  outputEnd.close();
  if (spawnError != 0) {
    result.failure = startFailure(argv[0], spawnError);
    return result;
  }

  // One loop for the output and the end: a program's children may hold its
  // output open after it ended, and a program may run on with its output closed.
  ProcessBound ending(pid, limits);
  bool outputOpen = true;
  bool ended = false;
  int status = 0;
  char buffer[16 * 1024];
  // A program that closed its output is most often gone a moment later: look
  // again soon, then less often.
  int reapPauseMs = 1;
  while ((outputOpen || !ended) && ending.stillWaiting()) {
    if (outputOpen) {
      pollfd readable{output.get(), POLLIN, 0};
      if (::poll(&readable, 1, ending.waitMs()) > 0) {
        ssize_t got = readSome(output.get(), buffer, sizeof buffer);
        if (got > 0) {
          result.output.append(buffer, static_cast<size_t>(got));
        } else {
          outputOpen = false;  // end of output, or a broken pipe: either way go and reap
        }
      }
    }
    if (ended) continue;
    // Without a bound the wait blocks once the output has closed.
    const bool block = !outputOpen && ending.waitMs() < 0;
    pid_t waited = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (waited == pid) {
      ended = true;
    } else if (waited < 0 && errno != EINTR) {
      result.failure = "wait " + argv[0] + ": " + std::strerror(errno);
      return result;
    } else if (!outputOpen && waited == 0) {
      ::poll(nullptr, 0, std::min(reapPauseMs, ending.waitMs()));
      reapPauseMs = std::min(2 * reapPauseMs, static_cast<int>(kTick.count()));
    }
  }
  result.timedOut = ending.endedByUs();
  result.failure = result.timedOut ? ending.description(ended) : waitFailure(status);
  return result;
}

}  // namespace ota
