#include "system/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace ota {

namespace {

// "killed" for SIGKILL, "segmentation fault" for SIGSEGV, and so on.
std::string signalDescription(int sig) {
  const char* description = ::sigdescr_np(sig);
  std::string text = description ? description : "signal " + std::to_string(sig);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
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

// The spawn settings, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv) {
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

  SpawnSetup setup;
  // Standard input empty, standard output and error into the one pipe, and no
  // other descriptor of the agent left open in the child.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The agent ignores SIGPIPE; the child starts with every signal at its default
  // and none blocked.
  sigset_t allSignals;
  sigset_t noSignals;
  sigfillset(&allSignals);
  sigemptyset(&noSignals);
  posix_spawnattr_setsigdefault(&setup.attributes, &allSignals);
  posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int spawnError =
      ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  ::close(pipeFds[1]);
  if (spawnError != 0) {
    ::close(pipeFds[0]);
    result.failure = startFailure(argv[0], spawnError);
    return result;
  }

  char buffer[16 * 1024];
  for (;;) {
    ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output, or a broken pipe: either way go and reap
    result.output.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeFds[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result.failure = "wait " + argv[0] + ": " + std::strerror(errno);
    return result;
  }
  result.failure = waitFailure(status);
  return result;
}

}  // namespace ota
