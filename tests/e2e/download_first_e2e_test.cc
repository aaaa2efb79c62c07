// The agent built to download and verify the package before it stops the
// service, against a loopback update server and the stand-in sudo: the service
// runs on while the package comes, and is stopped only for a verified one.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "e2e/device_harness.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20'000};
const std::string kDir = OTA_E2E_DEVICE_DIR;
const std::string kOld = "old executable, release 1.0";
const std::string kNew = "new executable, release 1.1";

// The device as the package request finds it.
struct WhileDownloading {
  std::string executable;
  std::vector<std::string> backupEntries;
  std::vector<std::string> commands;
  bool updateRecord = true;
};

class DownloadFirstE2eTest : public DeviceE2eTest {
 protected:
  DownloadFirstE2eTest() { agentBinary_ = OTA_E2E_DOWNLOAD_FIRST_AGENT; }

  // Looks at the device when the package is asked for, and holds the answer a
  // little, so that a stop that came with the download would show.
  void lookWhileDownloading() {
    server_.onPackageRequest([this] {
      WhileDownloading seen{.executable = readFile(device("main")),
                            .backupEntries = DeviceState::read().backupEntries,
                            .commands = sudo_.commands(),
                            .updateRecord = exists(device("update-in-progress"))};
      std::this_thread::sleep_for(20 * kUnit);
      std::lock_guard lock(mutex_);
      seen_ = seen;
    });
  }

  std::optional<WhileDownloading> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::optional<WhileDownloading> seen_;
};

TEST_F(DownloadFirstE2eTest, WholeUpdateStopsTheServiceOnlyAfterTheVerifiedDownload) {
  installDevice("1.0", kOld.c_str());
  server_.assign("1.1", kNew);
  lookWhileDownloading();

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->readFor(30 * kUnit);
  agent->stop(SIGKILL);

  SCOPED_TRACE(agent->output());
  // The same lines as the default order, the download's first.
  std::vector<std::string> lines = {"成功读取文件内容: e2e-device", ""};
  for (const std::string& line : wholeUpdateLines(true)) lines.push_back(line);
  EXPECT_EQ(lineTexts(*agent), lines);
  EXPECT_EQ(agent->errors(), "");
  EXPECT_EQ(sudo_.commands(), kWholeUpdateCommands);
  std::optional<WhileDownloading> seen = this->seen();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->executable, kOld);
  EXPECT_EQ(seen->backupEntries, std::vector<std::string>{});
  EXPECT_EQ(seen->commands, std::vector<std::string>{});
  EXPECT_FALSE(seen->updateRecord);

  // The service waits the same 2 s before its restart, and the health window
  // before the reboot.
  auto atLeast = [](int seconds) { return seconds * kUnit * 4 / 5; };
  EXPECT_GE(agent->timeOf("成功启动 carstart.service") - agent->timeOf("命令执行成功"), atLeast(2));
  EXPECT_GE(agent->timeOf("准备重启系统...") - agent->timeOf("成功启动 carstart.service"),
            atLeast(3));
  expectConsistent({{"1.1", kNew}});
  EXPECT_EQ(readFile(device("main")), kNew);
  EXPECT_EQ(readFile(device("backup/main_1.0")), kOld);
  EXPECT_EQ(listDirectory(kDir),
            (std::vector<std::string>{"Deviceld.txt", "backup", "main", "version.conf"}));
}

// Killed halfway through the download, the agent leaves the service running,
// no update record and a part of the package. The next start has nothing to put
// right: no line and no command; only the part goes.
TEST_F(DownloadFirstE2eTest, KilledDuringTheDownloadTheNextStartOnlyRemovesThePart) {
  installDevice("1.0", kOld.c_str());
  server_.assign("1.1", kNew);
  std::atomic<pid_t> victim{-1};
  server_.onPackageHalfSent([&victim, part = device("main.tmp")] {
    // Once the agent has written some of what was sent (bounded: it may not).
    auto written = [&part] {
      std::error_code missing;
      const std::uintmax_t bytes = std::filesystem::file_size(part, missing);
      return !missing && bytes > 0;
    };
    for (int look = 0; look < 400 && !written(); ++look) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (victim > 0) ::kill(victim, SIGKILL);
  });

  auto agent = startAgent();
  victim = agent->pid();
  ASSERT_TRUE(waitForExit(*agent, kPatience)) << agent->output();
  const int status = agent->stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << agent->output();
  victim = -1;
  server_.onPackageHalfSent(nullptr);

  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  EXPECT_TRUE(exists(device("main.tmp")));
  EXPECT_FALSE(exists(device("update-in-progress")));
  EXPECT_EQ(readFile(device("main")), kOld);

  // Queries fail from now on: whatever the start does, it does before polling.
  server_.answerQueries(500, R"({"errCode":500,"errMsg":"maintenance"})");
  auto again = startAgent();
  ASSERT_TRUE(again->waitForOutput("请求出错，状态码: 500", kPatience)) << again->output();
  again->stop(SIGKILL);

  SCOPED_TRACE(again->output());
  const std::vector<std::string> lines = lineTexts(*again);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
            (std::vector<std::string>{"成功读取文件内容: e2e-device", ""}));
  EXPECT_TRUE(lines[2].starts_with("请求出错，状态码: 500")) << lines[2];
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  EXPECT_FALSE(exists(device("main.tmp")));
  expectConsistent({{"1.0", kOld}});
  EXPECT_EQ(listDirectory(kDir),
            (std::vector<std::string>{"Deviceld.txt", "main", "version.conf"}));
}

}  // namespace
}  // namespace ota::testing
