#include "system/subprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace ota {
namespace {

TEST(RunProcess, ReportsHowTheProgramEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string failure;
    std::string output;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf 'out '; printf 'err ' >&2; printf 'more'"}, "", "out err more"},
      {{"sh", "-c", "echo nope >&2; exit 3"}, "exit status 3", "nope\n"},
      {{"sh", "-c", "printf partial; kill -KILL $$"}, "signal: killed", "partial"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", ""},
      {{"ota-no-such-program"}, "ota-no-such-program: executable file not found in $PATH", ""},
      {{"/nonexistent/program"}, "/nonexistent/program: executable file not found in $PATH", ""},
      {{}, "no program to run", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "no argv" : c.argv.back());
    ProcessResult result = runProcess(c.argv);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.ok(), c.failure.empty());
    EXPECT_EQ(result.output, c.output);
  }
}

// Whether the process is gone or a zombie within a second (an orphan waits for
// whoever reaps it, and a dying process closes its files a moment before).
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t afterName = text.rfind(") ");
    if (afterName == std::string::npos || text.compare(afterName + 2, 1, "Z") == 0) return true;
    ::usleep(10'000);
  }
  return false;
}

// A program that runs past its bound is ended, with everything it started, and
// fails with what was done to it and its output so far.
TEST(RunProcess, AProgramPastItsBoundIsEndedWithItsProcessGroup) {
  using namespace std::chrono_literals;
  const ProcessLimits limits{.timeLimit = 200ms, .grace = 300ms};
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string failure;
    std::string output;  // "<pid>" stands for a number
    long fromMs;
  } cases[] = {
      {"ends in time", {"sh", "-c", "printf done"}, "", "done", 0},
      {"sleeps for ever",
       {"sh", "-c", "printf started; exec sleep 1000"},
       "no end within 200 ms: ended by SIGTERM",
       "started",
       200},
      {"ignores SIGTERM",
       {"sh", "-c", "trap '' TERM; printf started; while :; do sleep 1; done"},
       "no end within 200 ms: ended by SIGKILL 300 ms after SIGTERM",
       "started",
       500},
      {"stopped",
       {"sh", "-c", "printf started; kill -STOP $$"},
       "no end within 200 ms: ended by SIGTERM",
       "started",
       200},
      {"ended, but a child it left holds the output",
       {"sh", "-c", "sleep 1000 & echo $!"},
       "no end within 200 ms: ended by SIGTERM",
       "<pid>\n",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    ProcessResult result = runProcess(c.argv, limits);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_EQ(result.failure, c.failure);
    // Told apart from a program that failed of itself without reading the text.
    EXPECT_EQ(result.timedOut, !c.failure.empty());
    EXPECT_GE(tookMs, c.fromMs);
    EXPECT_LT(tookMs, c.fromMs + 400);
    if (c.output != "<pid>\n") {
      EXPECT_EQ(result.output, c.output);
      continue;
    }
    // The child was in the program's group, and is gone with it.
    const pid_t child = static_cast<pid_t>(std::strtol(result.output.c_str(), nullptr, 10));
    ASSERT_GT(child, 0) << result.output;
    EXPECT_TRUE(endsSoon(child)) << "pid " << child;
  }
}

// More than a pipe holds: the output must be read while the child runs.
TEST(RunProcess, CollectsLargeOutput) {
  ProcessResult result = runProcess({"head", "-c", "1000000", "/dev/zero"});
  EXPECT_TRUE(result.ok()) << result.failure;
  EXPECT_EQ(result.output.size(), 1000000u);
}

TEST(RunProcess, ChildGetsEmptyInputTheEnvironmentAndTheWorkingDirectory) {
  ::setenv("OTA_SUBPROCESS_PROBE", "from the agent", 1);
  ProcessResult result = runProcess(
      {"sh", "-c", "readlink /proc/self/fd/0; echo \"$OTA_SUBPROCESS_PROBE\"; pwd; cat"});
  ::unsetenv("OTA_SUBPROCESS_PROBE");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_TRUE(result.ok()) << result.failure;
  EXPECT_EQ(result.output, "/dev/null\nfrom the agent\n" + std::string(cwd) + "\n");
}

// The agent ignores SIGPIPE; a child must not inherit that, nor a blocked signal,
// nor any descriptor beyond the three standard ones.
TEST(RunProcess, ChildStartsWithDefaultSignalsAndNoExtraDescriptors) {
  testing::TempDir dir;
  testing::writeFile(dir / "leak-marker", "");
  int leaked = ::open((dir / "leak-marker").c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &block, &oldMask);

  ProcessResult signals = runProcess({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  ProcessResult descriptors = runProcess({"ls", "-l", "/proc/self/fd"});

  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::close(leaked);

  // Lines "SigBlk:\t<hex>" and "SigIgn:\t<hex>", bit n-1 standing for signal n.
  // glibc keeps its two internal signals below SIGRTMIN ignored in a spawned
  // child; no program can ask for them by number, so they are left out.
  std::uint64_t internal = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) internal |= std::uint64_t{1} << (sig - 1);
  ASSERT_EQ(signals.output.size(), 50u) << signals.output;
  EXPECT_EQ(signals.output.substr(0, 8), "SigBlk:\t");
  EXPECT_EQ(std::strtoull(signals.output.substr(8, 16).c_str(), nullptr, 16), 0u) << signals.output;
  EXPECT_EQ(signals.output.substr(25, 8), "SigIgn:\t");
  EXPECT_EQ(std::strtoull(signals.output.substr(33, 16).c_str(), nullptr, 16) & ~internal, 0u)
      << signals.output;
  EXPECT_NE(descriptors.output.find("0 -> /dev/null"), std::string::npos) << descriptors.output;
  EXPECT_EQ(descriptors.output.find("leak-marker"), std::string::npos) << descriptors.output;
}

// A child spawned without one of its settings would hold the wrong descriptors:
// a setting that cannot be made fails the start, and the pipe is closed again.
// With descriptors limited to 3 the closing of those from 3 up cannot be set up
// (EBADF); the test runs in a child of its own, whose limit and standard
// descriptors it may spoil, and reports through a descriptor opened before.
TEST(RunProcess, ASpawnSettingThatCannotBeMadeFailsTheStart) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Standard input and error closed: the pipe of runProcess gets 0 and 2.
    ::close(report[0]);
    ::close(0);
    ::close(2);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 3;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(1);
    const ProcessResult result = runProcess({"true"});
    int again[2];
    const bool pipeClosed = ::pipe(again) == 0 && again[0] == 0 && again[1] == 2;
    const std::string text = result.failure + (pipeClosed ? "\npipe closed" : "\npipe left open");
    ::_exit(::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                              : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text,
            "start true: posix_spawn_file_actions_addclosefrom_np: Bad file descriptor\n"
            "pipe closed");
}

}  // namespace
}  // namespace ota
