// Runs the agent's three privileged commands once each, exactly as the update
// procedure does, so the package test can check the sudoers rule against the
// arguments the agent really passes to sudo.
//
//   record_privileged_commands STAND_IN_DIR
//
// PATH is replaced by STAND_IN_DIR alone before anything runs, so the only sudo
// that can be found is the stand-in there (which records its arguments); without
// one every command fails to start and nothing privileged happens.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "console.h"
#include "settings.h"
#include "system/commands.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::cerr << "usage: record_privileged_commands ABSOLUTE_STAND_IN_DIR\n";
    return 2;
  }
  if (setenv("PATH", argv[1], 1) != 0) return 2;

  ota::FdConsole console(1);
  const ota::ProcessLimits limits{
      .timeLimit = std::chrono::milliseconds(ota::settings::kCommandTimeoutMs),
      .grace = std::chrono::milliseconds(ota::settings::kCommandGraceMs)};
  const ota::Status results[] = {
      ota::stopCarStartService(console, ota::settings::kServiceUnit, limits),
      ota::startCarStartService(console, ota::settings::kServiceUnit, limits),
      ota::execReboot(console, limits),
  };
  int failed = 0;
  for (const ota::Status& result : results) {
    if (!result) {
      std::cerr << result.error().message << "\n";
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
