// The real agent started by hand beside the one that runs: arguments only
// answer, and a second agent on the same device directory ends at once.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds kPatience{20'000};
const std::string kUsage =
    "usage: ota-agent [--version] (without arguments it is the update agent, which "
    "ota-agent.service runs)\n";

// Every entry under dir with its content and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().string();
    const auto changed = fs::last_write_time(entry.path()).time_since_epoch().count();
    entries[name] = std::to_string(changed) + (entry.is_regular_file() ? " " + readFile(name) : "");
  }
  return entries;
}

int exitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

class CommandLineE2eTest : public E2eTest {
 protected:
  // A device that a starting agent would act on at once: an update under way
  // to repair, and a server assigning another version.
  void layOutBusyDevice() {
    installDevice("1.0", "old executable");
    writeFile(device("update-in-progress"),
              "installed: 1.0\nanswered: 1.1\nmd5: " + md5Hex("new") +
                  "\nstarted: 1734660000123456789\nstaging: main_1734660000123456789.tmp\n");
    server_.assign("1.1", "new");
  }
};

struct ArgumentsCase {
  std::vector<std::string> arguments;
  int status;
  std::string output;
  std::string errors;
};

TEST_F(CommandLineE2eTest, ArgumentsOnlyAnswerAndTouchNothing) {
  layOutBusyDevice();
  const std::map<std::string, std::string> before = snapshot(OTA_E2E_DEVICE_DIR);
  const ArgumentsCase cases[] = {
      {{"--version"}, 0, std::string(OTA_E2E_PACKAGE_VERSION) + "\n", ""},
      {{"--help"}, 2, "", kUsage},
      {{"-h"}, 2, "", kUsage},
      {{"--version", "--help"}, 2, "", kUsage},
      {{"version"}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
  };
  for (const ArgumentsCase& c : cases) {
    const std::string called = ::testing::PrintToString(c.arguments);
    AgentProcess agent(agentBinary_, {sudo_.pathVariable()}, {.arguments = c.arguments});
    EXPECT_EQ(exitStatusOf(agent.waitForExit(kPatience)), c.status) << called;
    EXPECT_EQ(agent.output(), c.output) << called;
    EXPECT_EQ(agent.errors(), c.errors) << called;
  }
  // Long enough for a started agent's repair and first query.
  std::this_thread::sleep_for(30 * kUnit);
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  EXPECT_EQ(server_.queries(), 0);
  EXPECT_EQ(snapshot(OTA_E2E_DEVICE_DIR), before);
}

TEST_F(CommandLineE2eTest, ItsRequestsCarryThePackageVersionItPrints) {
  installDevice("1.0", "old executable");
  server_.assign("1.0", "current");
  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("版本号相同，无需下载\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);
  EXPECT_EQ(server_.queryUserAgents(),
            std::vector<std::string>{"ota-agent/" + std::string(OTA_E2E_PACKAGE_VERSION)});
}

TEST_F(CommandLineE2eTest, ASecondAgentEndsAtOnceUntilTheFirstIsKilled) {
  installDevice("1.0", "old executable");
  server_.assign("1.0", "current");
  auto first = startAgent();
  ASSERT_TRUE(first->waitForOutput("版本号相同，无需下载\n", kPatience)) << first->output();

  // Beside it, even with an update under way on the disk to repair.
  layOutBusyDevice();
  const std::map<std::string, std::string> before = snapshot(OTA_E2E_DEVICE_DIR);
  auto second = startAgent();
  EXPECT_EQ(exitStatusOf(second->waitForExit(kPatience)), 1);
  EXPECT_EQ(second->output(), "");
  EXPECT_EQ(second->errors(),
            "另一个 ota-agent 正在管理 " + std::string(OTA_E2E_DEVICE_DIR) + "，退出\n");
  EXPECT_EQ(snapshot(OTA_E2E_DEVICE_DIR), before);
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  // --version needs no lock.
  AgentProcess version(agentBinary_, {sudo_.pathVariable()}, {.arguments = {"--version"}});
  EXPECT_EQ(exitStatusOf(version.waitForExit(kPatience)), 0);

  // The lock dies with its holder, whatever ends it: the next agent runs, and
  // repairs what it finds.
  first->stop(SIGKILL);
  auto third = startAgent();
  ASSERT_TRUE(third->waitForOutput("成功读取文件内容: e2e-device\n", kPatience)) << third->output();
  third->stop(SIGKILL);
  EXPECT_NE(third->output().find("检测到未完成的更新"), std::string::npos) << third->output();
  EXPECT_EQ(third->errors(), "");
}

TEST_F(CommandLineE2eTest, WithoutTheDeviceDirectoryItWaitsAsForTheIdentity) {
  fs::remove_all(OTA_E2E_DEVICE_DIR);
  server_.assign("1.0", "current");
  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("文件不存在，等待10s后重试...\n", kPatience, 2))
      << agent->output();
  // A second agent waits too: neither holds a lock on nothing.
  auto second = startAgent();
  ASSERT_TRUE(second->waitForOutput("文件不存在，等待10s后重试...\n", kPatience))
      << second->output();
  second->stop(SIGKILL);

  fs::create_directories(OTA_E2E_DEVICE_DIR);
  writeFile(device("version.conf"), "1.0");
  writeFile(device("Deviceld.txt"), "e2e-device\n");
  ASSERT_TRUE(agent->waitForOutput("版本号相同，无需下载\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);
  for (const std::string& line : lineTexts(*agent)) {
    if (line.starts_with("文件不存在")) continue;
    EXPECT_TRUE(line == "成功读取文件内容: e2e-device" || line == "" ||
                line == "版本号相同，无需下载")
        << line;
  }
  EXPECT_EQ(agent->errors(), "");
  EXPECT_EQ(listDirectory(OTA_E2E_DEVICE_DIR),
            (std::vector<std::string>{"Deviceld.txt", "version.conf"}));
}

}  // namespace
}  // namespace ota::testing
