// What the fault, crash and hostile-answer tests need beyond the plain
// end-to-end fixture: a sudo stand-in that can kill the agent at a chosen
// command, a small tmpfs for full file systems (support/tmpfs_mount.h), and a
// snapshot of the device that the invariant checks read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/tmpfs_mount.h"

namespace ota::testing {

// A "sudo" first on the agent's PATH that passes each call to the FakeSudo (which
// records and answers it); nothing is ever run. It can also kill the agent (its
// parent) with SIGKILL right before or right after one chosen command line, once,
// or send it SIGTERM right after one.
struct CommandCall {
  int exitStatus;
  std::string line;  // the arguments after "sudo", joined by single spaces
};

class CommandEffects {
 public:
  CommandEffects(const std::string& dir, const FakeSudo& fake);

  // "PATH=<this stand-in>:<the fake's PATH>", for the agent's environment.
  std::string pathVariable() const;
  // The agent is killed before the command is recorded or takes effect.
  void crashBefore(const std::string& commandLine);
  // The agent is killed once the command has been recorded and has taken effect.
  void crashAfter(const std::string& commandLine);
  // The agent gets SIGTERM once the command has taken effect, while it still
  // waits for the command to end.
  void stopAfter(const std::string& commandLine);
  // Every call that ran to its end, oldest first, with its exit status.
  std::vector<CommandCall> calls() const;
  void clearCalls();

 private:
  std::string dir_;
  std::string binDir_;
  std::string fakePath_;
  std::string fakePathValue_;  // the PATH the fake gives its callers
};

// The device directory as an update leaves it.
struct DeviceState {
  std::optional<std::string> executable;  // content of the managed executable
  bool executableBit = false;             // its owner execute bit
  std::optional<std::string> record;      // the version record
  bool backupDirIsDirectory = false;
  std::vector<std::string> backupEntries;  // sorted names in the backup directory

  static DeviceState read();
  std::string describe() const;
  // Staging ("main_<n>.tmp") and probe (".test") files in the backup directory.
  std::vector<std::string> leftovers() const;
};

// True when every successful stop of the service is followed, later, by a
// restart or a reboot being asked for (a device never stopped counts as running).
bool restartedAfterLastStop(const std::vector<CommandCall>& calls);
// The recorded commands that are not among the three the agent may run.
std::vector<std::string> unexpectedCommands(const std::vector<std::string>& commands);

// Waits until the agent has ended (reading its output meanwhile); false on timeout.
bool waitForExit(AgentProcess& agent, std::chrono::milliseconds timeout);

// A loopback port on which nothing listens.
int closedLoopbackPort();

// The plain end-to-end fixture with CommandEffects on the agent's PATH.
class DeviceE2eTest : public E2eTest {
 protected:
  DeviceE2eTest();

  std::unique_ptr<AgentProcess> startAgent();
  // Fails the test when the device breaks the invariant every outcome keeps:
  // the executable is one of the releases (version → content) with its execute
  // bit, the record names it, and the service runs again after any stop. An
  // absent executable passes only when allowAbsent.
  void expectConsistent(const std::vector<std::pair<std::string, std::string>>& releases,
                        bool allowAbsent = false);

  CommandEffects effects_;
};

}  // namespace ota::testing
