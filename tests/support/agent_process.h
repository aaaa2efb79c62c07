// Runs a real agent binary as a child process and reads its output through
// pipes while it runs, for end-to-end tests.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ota::testing {

// How an agent is started beyond its environment.
struct AgentStart {
  std::vector<std::string> arguments{};  // after the program's name
  // JOURNAL_STREAM names this stream's pipe, as systemd names the journal's.
  enum class Journal { kNone, kOutput, kErrors } journal = Journal::kNone;
};

class AgentProcess {
 public:
  // Starts binary with the test's environment plus the NAME=VALUE overrides in env.
  AgentProcess(const std::string& binary, const std::vector<std::string>& env,
               const AgentStart& start = {});
  // Kills the agent if it still runs, and reaps it.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Reads standard output until it holds needle `count` times, or the timeout
  // passes. True when found.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout, int count = 1);
  // Reads for the given time, whatever arrives.
  void readFor(std::chrono::milliseconds duration);

  const std::string& output() const { return out_; }
  // Each complete line of standard output (without its line break) with the time
  // it was read: lines are written at once, so this is when the agent wrote it.
  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  const std::vector<Line>& lines() const { return lines_; }
  // When the first line equal to text was read; fails the test when there is none.
  std::chrono::steady_clock::time_point timeOf(std::string_view text) const;
  const std::string& errors() const { return err_; }

  // Sends sig and waits for the process to end; returns its wait status.
  int stop(int sig);
  // Waits up to timeout for the process to end by itself, reading its output
  // meanwhile; returns its wait status, or -1 when it still runs.
  int waitForExit(std::chrono::milliseconds timeout);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  int waitStatus_ = 0;
  std::string out_;
  std::string err_;
  std::vector<Line> lines_;
  size_t lineStart_ = 0;
};

// Counts the occurrences of needle in text.
int countOf(std::string_view text, std::string_view needle);
// The texts of agent.lines(), in order.
std::vector<std::string> lineTexts(const AgentProcess& agent);

// The highest resident memory of a process so far (VmHWM), in KiB; -1 when unknown.
long peakResidentKiB(pid_t pid);

}  // namespace ota::testing
