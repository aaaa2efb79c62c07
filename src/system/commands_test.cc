/*
 * Runs the three privileged commands against a fake sudo that records its arguments and answers as
 * each test tells it. The commands share one table, so the tests for success, failure, a hang and
 * a missing sudo hold all of them to the same rules. Each of those tests looks at the returned
 * status, with its full message on failure, and at what reached the console. The last test uses
 * reboot alone to see which descriptors a command inherits.
 */
#include "system/commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>

#include "support/fake_sudo.h"
#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::FakeSudo;
using testing::FakeSudoAnswer;
using testing::TempDir;

using namespace std::chrono_literals;

// Far beyond what the fake takes to answer.
const ProcessLimits kLimits{.timeLimit = 30s, .grace = 1s};

// One command with the texts expected of it. A failure message is put together as failurePrefix,
// what went wrong, outputLabel and the command's output.
struct Operation {
  const char* name;
  std::function<Status(Console&, const ProcessLimits&)> run;
  std::string commandLine;  // the arguments given to sudo
  std::string successLine;
  std::string failurePrefix;
  std::string outputLabel;
};

// The lambdas bind the unit name so that these two calls take the same arguments as execReboot,
// which has no unit.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"stop",
       [](Console& console, const ProcessLimits& limits) {
         return stopCarStartService(console, "carstart.service", limits);
       },
       "systemctl stop carstart.service", "成功停止 carstart.service\n",
       "停止服务失败: ", ", 输出: "},
      {"restart",
       [](Console& console, const ProcessLimits& limits) {
         return startCarStartService(console, "carstart.service", limits);
       },
       "systemctl restart carstart.service", "成功启动 carstart.service\n",
       "启动服务失败: ", ", 输出: "},
      {"reboot", execReboot, "reboot", "重启命令已执行\n", "执行重启失败: ", ", 输出: "},
  };
  return all;
}

TEST(Commands, RunSudoWithTheirArgumentsAndPrintTheSuccessLine) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    TempDir dir;
    FakeSudo sudo(dir.path());
    // The fake prints something here so that the comparison of the whole console text below proves
    // the output of a successful command is not shown.
    sudo.otherwise({.output = "chatter that is not shown\n"});
    RecordingConsole console;
    Status status = op.run(console, kLimits);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(sudo.commands(), std::vector<std::string>{op.commandLine});
    EXPECT_EQ(console.text(), op.successLine);
  }
}

TEST(Commands, FailureCarriesWhatWentWrongAndTheOutput) {
  struct Ending {
    const char* name;
    FakeSudoAnswer answer;
    std::string description;
    std::string output;
  };
  // The first ending writes to both output streams, and the message must hold both texts. The
  // second dies by a signal and so has no exit status to report.
  const Ending endings[] = {
      {"exit 1 after complaining",
       {.output = "partial\n", .errorOutput = "sudo: a password is required\n", .exitStatus = 1},
       "exit status 1",
       "partial\nsudo: a password is required\n"},
      {"killed", {.output = "started\n", .signal = SIGKILL}, "signal: killed", "started\n"},
  };
  for (const Operation& op : operations()) {
    for (const Ending& ending : endings) {
      SCOPED_TRACE(std::string(op.name) + ", " + ending.name);
      TempDir dir;
      FakeSudo sudo(dir.path());
      sudo.on(op.commandLine, ending.answer);
      RecordingConsole console;
      Status status = op.run(console, kLimits);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message,
                op.failurePrefix + ending.description + op.outputLabel + ending.output);
      // A command killed by a signal from elsewhere must not count as one that ran out of time.
      EXPECT_FALSE(status.error().timedOut);
      EXPECT_EQ(console.text(), "");
      // Exactly one call is expected: a failed command is not tried again.
      EXPECT_EQ(sudo.commands(), std::vector<std::string>{op.commandLine});
    }
  }
}

// A command that never returns is ended at its bound and fails like any other,
// with what was done to it and what it printed.
TEST(Commands, ACommandThatHangsIsEndedAtItsBoundAndFails) {
  // Short enough to keep the test quick, while the bounds on the measured time below still tell an
  // early end from a late one.
  const ProcessLimits shortLimits{.timeLimit = 200ms, .grace = 200ms};
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    TempDir dir;
    FakeSudo sudo(dir.path());
    sudo.on(op.commandLine, {.output = "waiting for the job\n", .hang = true});
    RecordingConsole console;
    const auto start = std::chrono::steady_clock::now();
    Status status = op.run(console, shortLimits);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, op.failurePrefix + "no end within 200 ms: ended by SIGTERM" +
                                          op.outputLabel + "waiting for the job\n");
    // The job the command asked for may still go on (a stop, say).
    EXPECT_TRUE(status.error().timedOut);
    EXPECT_EQ(console.text(), "");
    EXPECT_GE(took, 200ms);
    // The limit and the grace make 400 ms together, which leaves 200 ms for starting the command
    // and collecting its output.
    EXPECT_LT(took, 600ms);
  }
}

TEST(Commands, MissingSudoFailsWithTheLookupError) {
  TempDir empty;
  struct PathOnly {  // PATH names only the empty directory, for this test
    explicit PathOnly(const std::string& dir) {
      if (const char* path = std::getenv("PATH")) saved = path;
      ::setenv("PATH", dir.c_str(), 1);
    }
    // The destructor puts PATH back even when an ASSERT leaves the test early, so the change does
    // not reach later tests.
    ~PathOnly() { ::setenv("PATH", saved.c_str(), 1); }
    std::string saved;
  } pathOnly(empty.path());
  for (const Operation& op : operations()) {
    RecordingConsole console;
    Status status = op.run(console, kLimits);
    ASSERT_FALSE(status) << op.name;
    // The failed lookup takes the place of an exit status in the message, and the output after the
    // label is empty because nothing ran.
    EXPECT_EQ(status.error().message,
              op.failurePrefix + "sudo: executable file not found in $PATH" + op.outputLabel);
    EXPECT_EQ(console.text(), "");
  }
}

// Nothing the agent has open reaches the command: the fake lists what a child
// of it inherits, and fails so that the listing comes back in the message.
TEST(Commands, NoDescriptorOfTheAgentReachesTheCommand) {
  TempDir dir;
  testing::writeFile(dir / "agent-private-file", "");
  // Without O_CLOEXEC the descriptor would survive exec, so it stays out of the command only if
  // the code that starts the command keeps it out.
  int leaked = ::open((dir / "agent-private-file").c_str(), O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  FakeSudo sudo(dir.path());
  sudo.on("reboot", {.exitStatus = 1, .listDescriptors = true});
  RecordingConsole console;
  Status status = execReboot(console, kLimits);
  ::close(leaked);
  ASSERT_FALSE(status);
  const std::string& message = status.error().message;
  // This shows that standard input is /dev/null and also that the listing did come back; without
  // it, the absence checked next would prove nothing.
  EXPECT_NE(message.find("0 -> /dev/null"), std::string::npos) << message;
  EXPECT_EQ(message.find("agent-private-file"), std::string::npos) << message;
}

}  // namespace
}  // namespace ota
