/*
 * Observes the device side of the end-to-end tests and cuts the agent off at chosen commands. A
 * generated sudo script stands ahead of the recording fake in the agent's PATH, logs each command
 * it passes on with its exit status, and signals its parent process when a command matches an
 * armed file. DeviceState takes a snapshot of the device directory, and expectConsistent judges
 * that snapshot together with the logged calls. Both the log and the armed files live in the
 * fixture's scratch directory, so they outlast a killed agent and cover its successor too. A crash
 * or stop must be armed before the agent reaches the command.
 */
#include "e2e/device_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace ota::testing {

namespace fs = std::filesystem;

namespace {

const std::string kExecutable = std::string(OTA_E2E_DEVICE_DIR) + "/main";

std::string effectsScript(const std::string& dir, const std::string& fakePath) {
  std::string s = "#!/bin/sh\n";
  s += "# Passes the call to the recording fake; kills the agent, or asks it to\n";
  s += "# stop, at the chosen command when asked.\n";
  s += "state=" + shellQuoted(dir) + "\n";
  s += "fake=" + shellQuoted(fakePath) + "\n";
  // The arguments are joined with spaces and must equal the armed line exactly. Each armed file is
  // removed before the signal goes out, so it fires once and an agent started again gets past the
  // same command. A crash before the command leaves no entry in calls.log, as the fake never runs;
  // a crash after it is logged first.
  s += R"sh(line="$*"
if [ -f "$state/crash-before" ] && [ "$(cat "$state/crash-before")" = "$line" ]; then
  rm -f "$state/crash-before"
  kill -KILL "$PPID"
  exit 137
fi
"$fake" "$@"
status=$?
printf '%s %s\n' "$status" "$line" >> "$state/calls.log"
if [ -f "$state/crash-after" ] && [ "$(cat "$state/crash-after")" = "$line" ]; then
  rm -f "$state/crash-after"
  kill -KILL "$PPID"
fi
if [ -f "$state/stop-after" ] && [ "$(cat "$state/stop-after")" = "$line" ]; then
  rm -f "$state/stop-after"
  kill -TERM "$PPID"
fi
exit "$status"
)sh";
  return s;
}

std::string printable(const std::optional<std::string>& text) {
  if (!text) return "(absent)";
  std::string shown = "\"";
  for (char c : text->substr(0, 60)) {
    if (static_cast<unsigned char>(c) < 0x20) {
      shown += "\\x" + std::to_string(static_cast<unsigned char>(c));
    } else {
      shown += c;
    }
  }
  if (text->size() > 60) shown += "...(" + std::to_string(text->size()) + " bytes)";
  return shown + "\"";
}

}  // namespace

// binDir_ and the script are built from dir_ and fakePath_, so those must be initialized first.
// The substr(5) drops as many characters as "PATH=" has, since pathVariable() puts that prefix
// back itself.
CommandEffects::CommandEffects(const std::string& dir, const FakeSudo& fake)
    : dir_(dir + "/command-effects"),
      binDir_(dir_ + "/bin"),
      fakePath_(fake.binDir() + "/sudo"),
      fakePathValue_(fake.pathVariable().substr(5)) {
  std::error_code ec;
  fs::create_directories(binDir_, ec);
  if (ec) ADD_FAILURE() << "mkdir " << binDir_ << ": " << ec.message();
  writeScript(binDir_ + "/sudo", effectsScript(dir_, fakePath_), 0755);
}

// This script's directory comes first, so a lookup of sudo finds it before the fake.
std::string CommandEffects::pathVariable() const {
  return "PATH=" + binDir_ + ":" + fakePathValue_;
}

void CommandEffects::crashBefore(const std::string& commandLine) {
  writeScript(dir_ + "/crash-before", commandLine, 0644);
}

void CommandEffects::crashAfter(const std::string& commandLine) {
  writeScript(dir_ + "/crash-after", commandLine, 0644);
}

void CommandEffects::stopAfter(const std::string& commandLine) {
  writeScript(dir_ + "/stop-after", commandLine, 0644);
}

// An entry "0 reboot" becomes exit status 0 and line "reboot". Without a log, as before the first
// command, the result is empty.
std::vector<CommandCall> CommandEffects::calls() const {
  std::vector<CommandCall> calls;
  if (!exists(dir_ + "/calls.log")) return calls;
  std::istringstream log(readFile(dir_ + "/calls.log"));
  for (std::string entry; std::getline(log, entry);) {
    size_t space = entry.find(' ');
    calls.push_back({std::atoi(entry.substr(0, space).c_str()),
                     space == std::string::npos ? "" : entry.substr(space + 1)});
  }
  return calls;
}

// Leaves an empty log, which calls() reads as no calls; armed crashes and stops stay armed.
void CommandEffects::clearCalls() { writeScript(dir_ + "/calls.log", "", 0644); }

DeviceState DeviceState::read() {
  const std::string dir = OTA_E2E_DEVICE_DIR;
  DeviceState state;
  struct stat info {};
  // lstat does not follow links, so a symbolic link or a directory in the executable's place
  // counts as no executable.
  if (::lstat(kExecutable.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    state.executable = readFile(kExecutable);
    state.executableBit = (info.st_mode & S_IXUSR) != 0;
  }
  if (exists(dir + "/version.conf")) state.record = readFile(dir + "/version.conf");
  std::error_code ec;
  state.backupDirIsDirectory = fs::is_directory(dir + "/backup", ec);
  if (state.backupDirIsDirectory) {
    for (const auto& entry : fs::directory_iterator(dir + "/backup", ec)) {
      state.backupEntries.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare the entries with a
    // literal list.
    std::sort(state.backupEntries.begin(), state.backupEntries.end());
  }
  return state;
}

std::string DeviceState::describe() const {
  std::ostringstream out;
  out << "executable " << printable(executable) << (executableBit ? " (+x)" : " (no +x)")
      << ", record " << printable(record) << ", backup dir";
  if (!backupDirIsDirectory) out << " (not a directory)";
  for (const auto& name : backupEntries) out << " " << printable(name);
  return out.str();
}

std::vector<std::string> DeviceState::leftovers() const {
  std::vector<std::string> found;
  for (const auto& name : backupEntries) {
    // "main_" and ".tmp" take 9 characters, so a longer name has something between them, which
    // must be all digits: main_17.tmp is a staging file, main_1.0 a backup. Without the size check
    // main_.tmp would pass, as all_of holds for an empty range.
    bool staging =
        name.starts_with("main_") && name.ends_with(".tmp") && name.size() > 9 &&
        std::all_of(name.begin() + 5, name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
    if (staging || name == ".test") found.push_back(name);
  }
  return found;
}

// Starts from a running service, so no calls at all gives true. A stop counts only if it
// succeeded, a restart or reboot whatever its status: a stop with status 0 and nothing after it
// gives false.
bool restartedAfterLastStop(const std::vector<CommandCall>& calls) {
  bool running = true;
  for (const auto& call : calls) {
    if (call.line == "systemctl stop carstart.service" && call.exitStatus == 0) running = false;
    if (call.line == "systemctl restart carstart.service" || call.line == "reboot") {
      running = true;
    }
  }
  return running;
}

std::vector<std::string> unexpectedCommands(const std::vector<std::string>& commands) {
  const std::vector<std::string> allowed = {
      "systemctl stop carstart.service",
      "systemctl restart carstart.service",
      "reboot",
  };
  std::vector<std::string> unexpected;
  for (const auto& command : commands) {
    if (std::find(allowed.begin(), allowed.end(), command) == allowed.end()) {
      unexpected.push_back(command);
    }
  }
  return unexpected;
}

// Keeps reading output while it waits. On a timeout the agent is left running, for the caller to
// stop.
bool waitForExit(AgentProcess& agent, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (agent.running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    agent.readFor(std::chrono::milliseconds(20));
  }
  agent.stop(SIGKILL);  // reaped already: collects the rest of the output
  return true;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reports; 0 is
// returned if either call fails.
int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);  // bound but never listening, and now closed: connections are refused
  return port;
}

// effects_ takes its directory and the fake's paths from scratch_ and sudo_, so both must be
// constructed before it.
DeviceE2eTest::DeviceE2eTest() : effects_(scratch_.path(), sudo_) {}

std::unique_ptr<AgentProcess> DeviceE2eTest::startAgent() {
  return std::make_unique<AgentProcess>(agentBinary_,
                                        std::vector<std::string>{effects_.pathVariable()});
}

void DeviceE2eTest::expectConsistent(
    const std::vector<std::pair<std::string, std::string>>& releases, bool allowAbsent) {
  DeviceState state = DeviceState::read();
  SCOPED_TRACE(state.describe());
  if (!state.executable) {
    EXPECT_TRUE(allowAbsent) << "no executable at " << kExecutable;
  } else {
    // The release is found by the executable's content, and the version record must then name that
    // same release. With an empty list, only a missing executable can pass.
    auto release = std::find_if(releases.begin(), releases.end(),
                                [&](const auto& r) { return r.second == *state.executable; });
    if (release == releases.end()) {
      ADD_FAILURE() << "the executable is none of the releases";
    } else {
      EXPECT_EQ(state.record.value_or(""), release->first)
          << "the record does not name the executable that is there";
      EXPECT_TRUE(state.executableBit) << "the executable has lost its execute bit";
    }
  }
  EXPECT_TRUE(restartedAfterLastStop(effects_.calls()))
      << "the service was left stopped; commands: " << ::testing::PrintToString(sudo_.commands());
}

}  // namespace ota::testing
