// Running a program found on PATH and collecting what it printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "error.h"

namespace ota {

struct ProcessResult {
  // Empty when the program ran and exited with status 0; otherwise what went
  // wrong: "exit status 1", "signal: killed", or why it could not be started.
  std::string failure;
  std::string output;     // standard output and standard error together
  bool timedOut = false;  // ended at the time bound

  bool ok() const { return failure.empty(); }
};

// How long a program may run, in real time, and how it is ended when it runs
// longer: SIGTERM (with SIGCONT, should it be stopped) to its process group,
// then after `grace` SIGKILL to the group. Zero: waited for without a bound.
struct ProcessLimits {
  std::chrono::milliseconds timeLimit{0};
  std::chrono::milliseconds grace{0};
};

// Runs argv[0], looked up on PATH, with argv, standard input from /dev/null and
// the agent's environment and working directory, in a process group of its own;
// waits for it to end and its output to close, within limits. A program ended
// at the bound fails with what was done to it ("no end within 120 s: ended by
// SIGTERM"), and its output so far.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessLimits& limits = {});

}  // namespace ota
