#include "support/agent_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

extern char** environ;

namespace ota::testing {

namespace {

// Names are compared whole, up to the '=': an override "PATH=/x" drops the inherited "PATH=/bin"
// but keeps "PATH_EXTRA=1".
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view current(*entry);
    std::string_view name = current.substr(0, current.find('='));
    bool replaced = false;
    for (const std::string& o : overrides) {
      if (std::string_view(o).substr(0, o.find('=')) == name) replaced = true;
    }
    if (!replaced) merged.emplace_back(current);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

}  // namespace

int countOf(std::string_view text, std::string_view needle) {
  // An empty needle matches without moving the search on, so the loop below would not end.
  if (needle.empty()) return 0;
  int count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::vector<std::string> lineTexts(const AgentProcess& agent) {
  std::vector<std::string> texts;
  for (const auto& line : agent.lines()) texts.push_back(line.text);
  return texts;
}

long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The number follows the six characters of the label; stol skips the blanks before it and
    // stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

AgentProcess::AgentProcess(const std::string& binary, const std::vector<std::string>& env,
                           const AgentStart& start) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // An agent under test never reaches the host's service manager (a host with
  // systemd may have a unit of the managed name): its system bus is nowhere,
  // unless the test names one.
  std::vector<std::string> withBus = env;
  constexpr std::string_view kBus = "DBUS_SYSTEM_BUS_ADDRESS=";
  if (std::none_of(env.begin(), env.end(),
                   [&](const std::string& e) { return e.starts_with(kBus); })) {
    withBus.push_back(std::string(kBus) + "unix:path=/nonexistent/ota-e2e-bus");
  }
  if (start.journal != AgentStart::Journal::kNone) {
    struct stat pipeStatus {};
    ::fstat(start.journal == AgentStart::Journal::kOutput ? out[1] : err[1], &pipeStatus);
    withBus.push_back("JOURNAL_STREAM=" + std::to_string(pipeStatus.st_dev) + ":" +
                      std::to_string(pipeStatus.st_ino));
  }
  std::vector<std::string> environment = mergedEnvironment(withBus);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = binary;
  std::vector<std::string> arguments = start.arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

AgentProcess::~AgentProcess() {
  // Stop comes before the closes because it still reads from both pipes.
  if (pid_ > 0 && !exited_) stop(SIGKILL);
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void AgentProcess::pump(int timeoutMs) {
  // poll skips a negative descriptor and leaves its revents 0, so a closed stream needs no special
  // case.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int ready = ::poll(fds, 2, timeoutMs);
  if (ready <= 0) return;
  char buffer[64 * 1024];
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
    if (n > 0 && i == 0) {
      auto now = std::chrono::steady_clock::now();
      // Only complete lines are taken: after "ab\ncd", "ab" is stored and lineStart_ is 3; "cd"
      // waits for its line break. Lines completed by one read share one time.
      for (size_t end = out_.find('\n', lineStart_); end != std::string::npos;
           end = out_.find('\n', lineStart_)) {
        lines_.push_back({out_.substr(lineStart_, end - lineStart_), now});
        lineStart_ = end + 1;
      }
    }
    if (n == 0 && fds[i].fd >= 0) {
      // The agent closed this stream (it ended): stop polling it.
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

bool AgentProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                                 int count) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counts over all output since the start, so text read before this call counts too.
  while (countOf(out_, needle) < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (outFd_ < 0 && errFd_ < 0) return false;
    pump(static_cast<int>(std::min<long>(left.count(), 100)));
  }
  return true;
}

void AgentProcess::readFor(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline && (outFd_ >= 0 || errFd_ >= 0)) {
    pump(20);
  }
}

std::chrono::steady_clock::time_point AgentProcess::timeOf(std::string_view text) const {
  for (const Line& line : lines_) {
    if (line.text == text) return line.at;
  }
  ADD_FAILURE() << "no output line \"" << text << "\"";
  return {};
}

bool AgentProcess::running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  // A successful waitpid reaps the child, so its status must be saved here for a later stop.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    waitStatus_ = status;
    return false;
  }
  return true;
}

int AgentProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    pump(10);
  }
  for (int i = 0; i < 10 && (outFd_ >= 0 || errFd_ >= 0); ++i) pump(10);
  return waitStatus_;
}

// Once the process is reaped, no signal is sent, since its number may belong to another process.
// The final reading is bounded to ten rounds, in case something else still holds a pipe open.
int AgentProcess::stop(int sig) {
  if (pid_ <= 0) return -1;
  if (!exited_) {
    ::kill(pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    waitStatus_ = status;
  }
  // Collect what was written before the end.
  for (int i = 0; i < 10 && (outFd_ >= 0 || errFd_ >= 0); ++i) pump(10);
  return waitStatus_;
}

}  // namespace ota::testing
