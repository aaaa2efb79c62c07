#include "system/subprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdint>
#include <cstdlib>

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

}  // namespace
}  // namespace ota
