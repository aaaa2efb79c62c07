// Running a program found on PATH and collecting what it printed.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace ota {

struct ProcessResult {
  // Empty when the program ran and exited with status 0; otherwise what went
  // wrong: "exit status 1", "signal: killed", or why it could not be started.
  std::string failure;
  std::string output;  // standard output and standard error together

  bool ok() const { return failure.empty(); }
};

// Runs argv[0], looked up on PATH, with argv, standard input from /dev/null and
// the agent's environment and working directory; waits for it to end.
ProcessResult runProcess(const std::vector<std::string>& argv);

}  // namespace ota
