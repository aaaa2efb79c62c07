// The real agent binary, built with test settings, against a loopback update
// server and a stand-in sudo: whole updates as a device lives them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "e2e/e2e_fixture.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds kPatience{20'000};

class UpdateE2eTest : public E2eTest {};

TEST_F(UpdateE2eTest, SuccessfulUpdateRunsEveryStepInOrderThenFindsItselfUpToDate) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", "new executable, release 1.1");

  const mode_t umaskBefore = ::umask(022);  // the agent's, as systemd gives it
  auto agent = startAgent();
  ::umask(umaskBefore);
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  // The reboot was accepted: the agent now waits long, so no second query comes.
  agent->readFor(30 * kUnit);
  agent->stop(SIGKILL);

  const std::string dir = OTA_E2E_DEVICE_DIR;
  std::vector<std::string> lines = {"成功读取文件内容: e2e-device", ""};
  for (const std::string& line : wholeUpdateLines(false)) lines.push_back(line);
  EXPECT_EQ(lineTexts(*agent), lines);
  EXPECT_EQ(agent->errors(), "");
  // The execute bits are the agent's own doing: sudo runs the stop, the
  // restart and the reboot, and nothing else.
  EXPECT_EQ(sudo_.commands(), kWholeUpdateCommands);
  EXPECT_EQ(server_.queries(), 1);
  EXPECT_EQ(server_.queryBodies().front(), "{\"device_id\":\"e2e-device\\n\"}");

  // The first query goes out after the cycle's 10 s; 2 s pass before the
  // restart and 3 s before the reboot. Lines are timed when this test reads
  // them, which a busy machine can delay: allow a fifth off each wait.
  auto atLeast = [](int seconds) { return seconds * kUnit * 4 / 5; };
  EXPECT_GE(server_.firstQueryAt() - agent->timeOf("成功读取文件内容: e2e-device"), atLeast(10));
  EXPECT_GE(agent->timeOf("成功启动 carstart.service") - agent->timeOf("命令执行成功"), atLeast(2));
  EXPECT_GE(agent->timeOf("准备重启系统...") - agent->timeOf("成功启动 carstart.service"),
            atLeast(3));

  EXPECT_EQ(readFile(device("main")), "new executable, release 1.1");
  EXPECT_EQ(modeOf(device("main")), 0755u);
  EXPECT_EQ(readFile(device("version.conf")), "1.1");
  EXPECT_EQ(readFile(device("backup/main_1.0")), "old executable");
  EXPECT_FALSE(exists(device("main.tmp")));
  EXPECT_EQ(listDirectory(device("backup")), std::vector<std::string>{"main_1.0"});
  EXPECT_EQ(listDirectory(dir),
            (std::vector<std::string>{"Deviceld.txt", "backup", "main", "version.conf"}));

  // After the (simulated) reboot the agent starts again and is up to date.
  sudo_.clearCommands();
  auto again = startAgent();
  ASSERT_TRUE(again->waitForOutput("版本号相同，无需下载\n", kPatience)) << again->output();
  again->stop(SIGKILL);
  EXPECT_EQ(lineTexts(*again),
            (std::vector<std::string>{"成功读取文件内容: e2e-device", "", "版本号相同，无需下载"}));
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  EXPECT_EQ(server_.downloads(), 1);
}

TEST_F(UpdateE2eTest, DigestMismatchPutsTheBackupBackAndWaitsLong) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", "tampered package", 200, "0123456789abcdef0123456789abcdef");

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("成功启动 carstart.service\n", kPatience)) << agent->output();
  // A long wait follows: no second attempt within many short cycles.
  agent->readFor(50 * kUnit);
  agent->stop(SIGKILL);

  EXPECT_NE(agent->output().find("MD5 检验失败，期望的 MD5 值: 0123456789abcdef0123456789abcdef，"
                                 "实际的 MD5 值: " +
                                 md5Hex("tampered package") + "\n"),
            std::string::npos)
      << agent->output();
  EXPECT_EQ(sudo_.commands(), (std::vector<std::string>{"systemctl stop carstart.service",
                                                        "systemctl restart carstart.service"}));
  EXPECT_EQ(server_.queries(), 1);
  EXPECT_EQ(readFile(device("main")), "old executable");
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
  EXPECT_FALSE(exists(device("main.tmp")));
  EXPECT_TRUE(listDirectory(device("backup")).empty());
}

TEST_F(UpdateE2eTest, FailedDownloadWithBackupRestoresItAndRetriesAfterTheShortWait) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", "<html>not here</html>", 404);

  auto agent = startAgent();
  // Stop during the short wait after the second attempt's restart, not mid-attempt.
  ASSERT_TRUE(agent->waitForOutput("成功启动 carstart.service\n", kPatience, 2)) << agent->output();
  agent->stop(SIGKILL);

  EXPECT_EQ(countOf(agent->output(), "下载文件失败: 下载文件失败，状态码: 404\n"), 2)
      << agent->output();

  // Each attempt stops, rolls back and restarts; the next one follows 10 s later.
  EXPECT_GE(server_.queries(), 2);
  auto commands = sudo_.commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "systemctl stop carstart.service");
  EXPECT_EQ(commands[1], "systemctl restart carstart.service");
  EXPECT_EQ(readFile(device("main")), "old executable");
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
  // The error page the server sent was removed before the service restarted.
  EXPECT_FALSE(exists(device("main.tmp")));
  EXPECT_EQ(agent->output().find("版本号相同"), std::string::npos);
}

// One broken package entry on the server must not restart the service every
// short wait: each further failure doubles the wait, whatever version the
// failing attempts tried to install.
TEST_F(UpdateE2eTest, PackageThatKeepsFailingIsTriedLessOftenWhateverVersionIsAssigned) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", "<html>not here</html>", 404);
  // From the fourth query on the server assigns another version, just as broken.
  server_.onQuery([this](int n) {
    if (n == 4) server_.assign("1.2", "<html>not here either</html>", 404);
  });
  // From each failed package request to the next query, in seconds.
  const std::vector<int> expected = {10, 20, 40, 80, 160, 320};

  auto agent = startAgent();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (server_.queries() <= static_cast<int>(expected.size()) &&
         std::chrono::steady_clock::now() < deadline && agent->running()) {
    agent->readFor(milliseconds(20));
  }
  // The query after the last measured wait starts one more attempt: let its
  // roll-back put the executable back before the agent is stopped.
  EXPECT_TRUE(agent->waitForOutput("成功启动 carstart.service\n", kPatience,
                                   static_cast<int>(expected.size()) + 1))
      << agent->output();
  agent->stop(SIGKILL);

  const auto queries = server_.queryTimes();
  const auto downloads = server_.downloadTimes();
  ASSERT_GT(queries.size(), expected.size()) << agent->output();
  ASSERT_GE(downloads.size(), expected.size()) << agent->output();
  std::string figures = "waits in ms:";
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("after attempt " + std::to_string(i + 1));
    // The wait itself, plus the roll-back's restart and the next query's set-up.
    const auto measured = queries[i + 1] - downloads[i];
    figures += " " + std::to_string(std::chrono::duration_cast<milliseconds>(measured).count());
    EXPECT_GE(measured, expected[i] * kUnit);
    EXPECT_LT(measured, expected[i] * kUnit * 3 / 2 + 4 * kUnit);
  }
  RecordProperty("figures", figures);
  std::cout << figures << "\n";
  EXPECT_GE(countOf(agent->output(), "下载文件失败: 下载文件失败，状态码: 404\n"),
            static_cast<int>(expected.size()))
      << agent->output();
  // Every attempt still stops the service and restarts it after the roll-back.
  const auto commands = sudo_.commands();
  ASSERT_GE(commands.size(), 2 * expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(commands[2 * i], "systemctl stop carstart.service");
    EXPECT_EQ(commands[2 * i + 1], "systemctl restart carstart.service");
  }
  EXPECT_EQ(readFile(device("main")), "old executable");
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
}

TEST_F(UpdateE2eTest, FailedDownloadWithoutExecutableOrBackupRestartsTheServiceAndSaysWhy) {
  installDevice("1.0", nullptr);
  server_.assign("1.1", "gone", 500);

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("成功启动 carstart.service\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  const std::string dir = OTA_E2E_DEVICE_DIR;
  const std::string& out = agent->output();
  // Nothing was cut short, so the start itself restores nothing and says nothing.
  EXPECT_EQ(out.find("无法从备份恢复"), std::string::npos) << out;
  EXPECT_NE(out.find("文件 " + dir + "/main 不存在，跳过备份\n"), std::string::npos) << out;
  EXPECT_NE(out.find("下载文件失败: 下载文件失败，状态码: 500\n"), std::string::npos) << out;
  EXPECT_NE(out.find("回滚备份失败: 备份文件不存在: " + dir + "/backup/main_1.0\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(exists(device("main")));
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
}

// A failed stop counts as a failed attempt: the next ones are held off longer
// and longer.
TEST_F(UpdateE2eTest, StopFailureTouchesNothingAndIsHeldOffLikeAnyFailedAttempt) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", "new");
  sudo_.on("systemctl stop carstart.service",
           {.output = "",
            .errorOutput = "Failed to stop carstart.service: Access denied\n",
            .exitStatus = 1});

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("停止 carstart.service 失败", kPatience, 3)) << agent->output();
  agent->stop(SIGKILL);

  const auto queries = server_.queryTimes();
  ASSERT_GE(queries.size(), 3u);
  EXPECT_GE(queries[2] - queries[1], 20 * kUnit);

  EXPECT_NE(agent->output().find("停止 carstart.service 失败: 停止服务失败: exit status 1, 输出: "
                                 "Failed to stop carstart.service: Access denied\n\n"),
            std::string::npos)
      << agent->output();
  auto commands = sudo_.commands();
  ASSERT_GE(commands.size(), 2u);
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i], "systemctl stop carstart.service");
  }
  EXPECT_EQ(server_.downloads(), 0);
  EXPECT_EQ(readFile(device("main")), "old executable");
  EXPECT_FALSE(exists(device("backup")));
}

// A stop that never returns (a unit that takes its time to stop) is ended at the
// command bound and fails like any other; the agent polls on.
TEST_F(UpdateE2eTest, AStopThatNeverReturnsIsEndedAtItsBoundAndPollingGoesOn) {
  static_assert(OTA_E2E_COMMAND_TIMEOUT_MS == 1000, "the failure line names 1 s");
  installDevice("1.0", "old executable");
  server_.assign("1.1", "new");
  sudo_.on("systemctl stop carstart.service", {.output = "stopping\n", .hang = true});

  auto agent = startAgent();
  ASSERT_TRUE(
      agent->waitForOutput("停止 carstart.service 失败: 停止服务失败: no end within 1 s: "
                           "ended by SIGTERM, 输出: stopping\n\n",
                           kPatience))
      << agent->output();
  const int queriesSoFar = server_.queries();
  EXPECT_TRUE(
      waitForQueries(*agent, queriesSoFar + 1, std::chrono::steady_clock::now() + kPatience))
      << agent->output();
  agent->stop(SIGKILL);

  EXPECT_EQ(server_.downloads(), 0);
  EXPECT_EQ(readFile(device("main")), "old executable");
}

TEST_F(UpdateE2eTest, RebootFailureLeavesTheNewVersionRecordedAndTheNextCycleUpToDate) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", "new executable");
  sudo_.on("reboot", {.output = "", .errorOutput = "reboot: not allowed\n", .exitStatus = 1});

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("版本号相同，无需下载\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  EXPECT_NE(agent->output().find(
                "执行重启命令失败: 执行重启失败: exit status 1, 输出: reboot: not allowed\n\n"),
            std::string::npos)
      << agent->output();
  EXPECT_EQ(readFile(device("main")), "new executable");
  EXPECT_EQ(readFile(device("version.conf")), "1.1");
  EXPECT_EQ(server_.queries(), 2);
}

TEST_F(UpdateE2eTest, ErrorAnswersAreReportedEveryCycle) {
  installDevice("1.0", "old executable");
  server_.answerQueries(404, R"({"errCode":7,"errMsg":"unknown device"})");

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput(
      "请求出错，状态码: 404, 错误信息: &{{    false} 7 unknown device}\n", kPatience, 2))
      << agent->output();
  agent->stop(SIGKILL);
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  EXPECT_EQ(agent->errors(), "");
}

// Starts where nothing was cut short: whatever the device directory holds, the
// agent announces the identity and goes straight to its first cycle.
struct HealthyStart {
  const char* name;
  const char* executable;  // nullptr: none
  fs::perms mode;
  std::vector<std::string> backups;  // names in backup/, each holding "saved"
};

void PrintTo(const HealthyStart& row, std::ostream* os) { *os << row.name; }

const HealthyStart kHealthyStarts[] = {
    {"UpToDate", "old executable", fs::perms(0755), {}},
    {"NoExecutableAndNoBackup", nullptr, fs::perms(0755), {}},
    {"ExecutableWithoutExecuteBit", "old executable", fs::perms(0644), {}},
    // Left by a backup of an agent killed long ago: not put back at start.
    {"NoExecutableButAStagingFile", nullptr, fs::perms(0755), {"main_1700000000000000000.tmp"}},
};

class HealthyStartE2eTest : public E2eTest, public ::testing::WithParamInterface<HealthyStart> {};

TEST_P(HealthyStartE2eTest, ShowsOnlyTheIdentityAndTheFirstCycle) {
  const HealthyStart& c = GetParam();
  installDevice("1.0", c.executable);
  if (c.executable != nullptr) fs::permissions(device("main"), c.mode);
  for (const auto& name : c.backups) {
    fs::create_directories(device("backup"));
    writeFile(device("backup/" + name), "saved");
  }
  server_.assign("1.0", "same release");

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("版本号相同，无需下载\n", kPatience)) << agent->output();
  agent->readFor(20 * kUnit);
  agent->stop(SIGKILL);

  EXPECT_EQ(lineTexts(*agent),
            (std::vector<std::string>{"成功读取文件内容: e2e-device", "", "版本号相同，无需下载"}));
  EXPECT_EQ(agent->errors(), "");
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  EXPECT_EQ(exists(device("main")), c.executable != nullptr);
  if (c.executable != nullptr) {
    EXPECT_EQ(modeOf(device("main")), static_cast<mode_t>(c.mode));
  }
  EXPECT_EQ(listDirectory(device("backup")), c.backups);
  EXPECT_FALSE(exists(device("update-in-progress")));
}

INSTANTIATE_TEST_SUITE_P(Devices, HealthyStartE2eTest, ::testing::ValuesIn(kHealthyStarts),
                         [](const auto& row) { return std::string(row.param.name); });

// A cut while a record was written leaves it under its temporary name: the
// start removes both records' temporaries, silently, and nothing else.
TEST_F(UpdateE2eTest, StartRemovesTheRecordsTemporariesAndNothingElse) {
  installDevice("1.0", "old executable, release 1.0");
  writeFile(device("update-in-progress.tmp"),
            "installed: 1.0\nanswered: 1.1\nmd5: " + md5Hex("new") +
                "\nstarted: 1700000000000000000\nstaging: main_1700000000000000000.tmp\n");
  writeFile(device("version.conf.tmp"), "1.1");
  writeFile(device("notes.tmp"), "an operator's");
  std::filesystem::create_directories(device("backup"));
  writeFile(device("backup/main_1700000000000000000.tmp"), "a staging file");
  server_.assign("1.0", "old executable, release 1.0");

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("版本号相同，无需下载\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  EXPECT_EQ(lineTexts(*agent),
            (std::vector<std::string>{"成功读取文件内容: e2e-device", "", "版本号相同，无需下载"}));
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  EXPECT_EQ(
      listDirectory(OTA_E2E_DEVICE_DIR),
      (std::vector<std::string>{"Deviceld.txt", "backup", "main", "notes.tmp", "version.conf"}));
  EXPECT_EQ(listDirectory(device("backup")),
            std::vector<std::string>{"main_1700000000000000000.tmp"});
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
}

TEST_F(UpdateE2eTest, UpdateRecordThatCannotBeWrittenStartsNoUpdate) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", "new executable");
  // Blocked once the start is over, before the first answer.
  server_.onQuery([this](int number) {
    if (number == 1) fs::create_directories(device("update-in-progress/blocked"));
  });

  auto agent = startAgent();
  const std::string record = device("update-in-progress");
  const std::string line =
      "写入更新记录出错，未开始更新: rename " + record + ".tmp " + record + ": Is a directory\n";
  ASSERT_TRUE(agent->waitForOutput(line, kPatience)) << agent->output();
  // The next attempt follows the short wait and ends the same way.
  EXPECT_TRUE(agent->waitForOutput(line, 50 * kUnit, 2)) << agent->output();
  agent->stop(SIGKILL);

  // One line per attempt and nothing else.
  std::vector<std::string> lines = lineTexts(*agent);
  ASSERT_GE(lines.size(), 4u) << agent->output();
  EXPECT_EQ(lines[0], "成功读取文件内容: e2e-device");
  EXPECT_EQ(lines[1], "");
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i] + "\n", line);
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  EXPECT_EQ(server_.downloads(), 0);
  EXPECT_EQ(readFile(device("main")), "old executable");
  EXPECT_EQ(modeOf(device("main")), 0755u);
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
  EXPECT_EQ(
      listDirectory(OTA_E2E_DEVICE_DIR),
      (std::vector<std::string>{"Deviceld.txt", "main", "update-in-progress", "version.conf"}));
}

}  // namespace
}  // namespace ota::testing
