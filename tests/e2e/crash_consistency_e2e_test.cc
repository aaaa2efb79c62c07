// The agent killed with SIGKILL at each step of an update and started again
// against the same server: the device must end on the new version installed and
// recorded, or, while the server keeps failing, on the old executable with the
// service running again.
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>

#include "e2e/device_harness.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20'000};
const std::string kOld = "old executable, release 1.0";
const std::string kNew = "new executable, release 1.1";
const std::string kExecutable = std::string(OTA_E2E_DEVICE_DIR) + "/main";

// Where the agent is killed: at a command the stand-in sudo sees, or when the
// package request reaches the server.
enum class Hook { kAfterCommand, kBeforeCommand, kAtPackageRequest, kHalfwayThroughPackage };

struct CrashPoint {
  const char* name;
  Hook hook;
  std::string command = "";
  // Whether the new executable is already in place when the agent dies.
  bool promoted = false;
};

void PrintTo(const CrashPoint& point, std::ostream* os) { *os << point.name; }

// The steps of an update in their order; each crash point lies right after the
// step it is named for.
const CrashPoint kCrashPoints[] = {
    {"AfterStop", Hook::kAfterCommand, "systemctl stop carstart.service"},
    {"AfterBackup", Hook::kAtPackageRequest},
    {"DuringDownload", Hook::kHalfwayThroughPackage},
    {"AfterPromotion", Hook::kBeforeCommand, "chmod +x " + kExecutable, true},
    {"AfterPermission", Hook::kAfterCommand, "chmod +x " + kExecutable, true},
    {"AfterRestart", Hook::kAfterCommand, "systemctl restart carstart.service", true},
    {"AfterRecordBeforeReboot", Hook::kBeforeCommand, "reboot", true},
};

class CrashConsistencyTest : public DeviceE2eTest,
                             public ::testing::WithParamInterface<CrashPoint> {
 protected:
  // Runs the agent into the crash point and checks that it died there.
  void crashAt(const CrashPoint& point) {
    std::atomic<pid_t> victim{-1};
    auto kill = [&victim] {
      if (victim > 0) ::kill(victim, SIGKILL);
    };
    switch (point.hook) {
      case Hook::kAfterCommand:
        effects_.crashAfter(point.command);
        break;
      case Hook::kBeforeCommand:
        effects_.crashBefore(point.command);
        break;
      case Hook::kAtPackageRequest:
        server_.onPackageRequest(kill);
        break;
      case Hook::kHalfwayThroughPackage:
        server_.onPackageHalfSent(kill);
        break;
    }
    auto agent = startAgent();
    victim = agent->pid();
    ASSERT_TRUE(waitForExit(*agent, kPatience)) << agent->output();
    int status = agent->stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << agent->output();
    victim = -1;
    // Make sure the server's hook is spent before the next agent runs.
    server_.onPackageRequest(nullptr);
    server_.onPackageHalfSent(nullptr);
    crashOutput_ = agent->output();
  }

  std::string crashOutput_;
};

// Reads until one of the texts is in the output; false on timeout.
bool waitForAny(AgentProcess& agent, const std::vector<std::string>& texts, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && agent.running()) {
    for (const auto& text : texts) {
      if (agent.output().find(text) != std::string::npos) return true;
    }
    agent.readFor(milliseconds(20));
  }
  return false;
}

TEST_P(CrashConsistencyTest, RestartedAgentInstallsAndRecordsTheNewVersion) {
  installDevice("1.0", kOld.c_str());
  server_.assign("1.1", kNew);
  crashAt(GetParam());
  if (HasFatalFailure()) return;

  auto again = startAgent();
  // A device whose record already names the new version finds itself up to date.
  ASSERT_TRUE(waitForAny(*again, {"重启命令已执行\n", "版本号相同，无需下载\n"}, kPatience))
      << crashOutput_ << "---\n"
      << again->output();
  again->stop(SIGKILL);

  SCOPED_TRACE(crashOutput_ + "--- after the restart:\n" + again->output());
  expectConsistent({{"1.0", kOld}, {"1.1", kNew}});
  EXPECT_EQ(DeviceState::read().executable, kNew);
  EXPECT_EQ(DeviceState::read().record, "1.1");
  EXPECT_TRUE(DeviceState::read().leftovers().empty());
}

TEST_P(CrashConsistencyTest, WhileThePackageKeepsFailingTheDeviceRunsAWorkingExecutable) {
  installDevice("1.0", kOld.c_str());
  server_.assign("1.1", kNew);
  crashAt(GetParam());
  if (HasFatalFailure()) return;
  server_.assign("1.1", "gone", 500);

  auto again = startAgent();
  ASSERT_TRUE(
      waitForAny(*again, {"成功启动 carstart.service\n", "版本号相同，无需下载\n"}, kPatience))
      << crashOutput_ << "---\n"
      << again->output();
  again->stop(SIGKILL);

  SCOPED_TRACE(crashOutput_ + "--- after the restart:\n" + again->output());
  DeviceState state = DeviceState::read();
  if (!GetParam().promoted) {
    // Nothing new was in place yet: the old executable is back and recorded.
    expectConsistent({{"1.0", kOld}});
  } else {
    // The verified new executable was already in place: it must still run.
    ASSERT_TRUE(state.executable.has_value()) << state.describe();
    EXPECT_TRUE(state.executableBit) << state.describe();
    EXPECT_TRUE(restartedAfterLastStop(effects_.calls()));
  }
  EXPECT_TRUE(state.leftovers().empty()) << state.describe();
}

TEST_P(CrashConsistencyTest, WhileTheServerAnswersOnlyErrorsTheDeviceRunsAWorkingExecutable) {
  installDevice("1.0", kOld.c_str());
  server_.assign("1.1", kNew);
  crashAt(GetParam());
  if (HasFatalFailure()) return;
  // No cycle gets as far as an update: the device must be put right at start-up.
  server_.answerQueries(500, R"({"errCode":500,"errMsg":"maintenance"})");

  auto again = startAgent();
  ASSERT_TRUE(again->waitForOutput("请求出错，状态码: 500", kPatience)) << crashOutput_ << "---\n"
                                                                        << again->output();
  again->stop(SIGKILL);

  SCOPED_TRACE(crashOutput_ + "--- after the restart:\n" + again->output());
  DeviceState state = DeviceState::read();
  if (!GetParam().promoted) {
    expectConsistent({{"1.0", kOld}});
    EXPECT_EQ(state.executable, kOld);
  } else {
    // The verified new executable stays; the record still names the old
    // version, so the next answer repeats the update.
    EXPECT_EQ(state.executable, kNew) << state.describe();
    EXPECT_TRUE(state.executableBit) << state.describe();
  }
  // Over both runs: the service was asked to run again after the last stop.
  EXPECT_TRUE(restartedAfterLastStop(effects_.calls()));
  EXPECT_TRUE(state.leftovers().empty()) << state.describe();
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashConsistencyTest, ::testing::ValuesIn(kCrashPoints),
                         [](const auto& row) { return std::string(row.param.name); });

// A kill between the backup's two renames leaves the executable only under its
// staging name; no command or request lies between them, so the test lays out
// that state itself.
class InterruptedBackupTest : public DeviceE2eTest {};

TEST_F(InterruptedBackupTest, RollBackFindsTheExecutableUnderItsStagingName) {
  installDevice("1.0", nullptr);
  std::filesystem::create_directories(device("backup"));
  writeFile(device("backup/main_1700000000000000000.tmp"), kOld);
  std::filesystem::permissions(device("backup/main_1700000000000000000.tmp"),
                               std::filesystem::perms(0755));
  server_.assign("1.1", "gone", 500);

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("成功启动 carstart.service\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  SCOPED_TRACE(agent->output());
  expectConsistent({{"1.0", kOld}});
  EXPECT_EQ(DeviceState::read().executable, kOld);
  EXPECT_TRUE(DeviceState::read().leftovers().empty()) << DeviceState::read().describe();
}

}  // namespace
}  // namespace ota::testing
