// The real agent with its standard output on what JOURNAL_STREAM names, as
// systemd starts it: each line begins with its priority in a build that marks
// them, and nowhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20'000};
const std::string kWrongDigest = "0123456789abcdef0123456789abcdef";

class JournalPriorityE2eTest : public E2eTest {
 protected:
  // An update whose package does not match its digest, rolled back; the lines
  // up to the restart of the service, or the end of the attempt. On a device
  // laid out afresh: a kill right after that line may leave the update's record.
  std::vector<std::string> linesOfARolledBackUpdate(AgentStart::Journal journal,
                                                    const std::string& lastLine) {
    std::filesystem::remove_all(OTA_E2E_DEVICE_DIR);
    std::filesystem::create_directories(OTA_E2E_DEVICE_DIR);
    installDevice("1.0", "old executable");
    server_.assign("1.1", "tampered package", 200, kWrongDigest);
    AgentProcess agent(agentBinary_, {sudo_.pathVariable()}, {.journal = journal});
    EXPECT_TRUE(agent.waitForOutput(lastLine + "\n", kPatience)) << agent.output();
    agent.stop(SIGKILL);
    EXPECT_EQ(agent.errors(), "");
    return lineTexts(agent);
  }

  const std::string mismatch_ = "MD5 检验失败，期望的 MD5 值: " + kWrongDigest +
                                "，实际的 MD5 值: " + md5Hex("tampered package");
};

TEST_F(JournalPriorityE2eTest, OnTheJournalEachLineBeginsWithItsPriority) {
  EXPECT_EQ(linesOfARolledBackUpdate(AgentStart::Journal::kOutput, "<6>成功启动 carstart.service"),
            (std::vector<std::string>{"<6>成功读取文件内容: e2e-device", "<6>",
                                      "<6>成功停止 carstart.service", "<6>下载成功",
                                      "<3>" + mismatch_, "<6>成功启动 carstart.service"}));
}

TEST_F(JournalPriorityE2eTest, BeforeTheStopAFailedCheckIsOnlyAWarning) {
  agentBinary_ = OTA_E2E_DOWNLOAD_FIRST_AGENT;
  EXPECT_EQ(linesOfARolledBackUpdate(AgentStart::Journal::kOutput, "<4>" + mismatch_),
            (std::vector<std::string>{"<6>成功读取文件内容: e2e-device", "<6>", "<6>下载成功",
                                      "<4>" + mismatch_}));
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
}

TEST_F(JournalPriorityE2eTest, AnywhereElseTheLinesAreUnchanged) {
  const std::vector<std::string> plain = {
      "成功读取文件内容: e2e-device", "", "成功停止 carstart.service", "下载成功", mismatch_,
      "成功启动 carstart.service"};
  // JOURNAL_STREAM naming another stream (standard error's), or none at all.
  EXPECT_EQ(linesOfARolledBackUpdate(AgentStart::Journal::kErrors, "成功启动 carstart.service"),
            plain);
  EXPECT_EQ(linesOfARolledBackUpdate(AgentStart::Journal::kNone, "成功启动 carstart.service"),
            plain);
}

TEST_F(JournalPriorityE2eTest, ABuildWithoutTheSettingNeverMarksItsLines) {
  // The HTTPS agent, built without it, finds no server on its port.
  installDevice("1.0", "old executable");
  AgentProcess agent(OTA_E2E_HTTPS_AGENT, {sudo_.pathVariable()},
                     {.journal = AgentStart::Journal::kOutput});
  ASSERT_TRUE(agent.waitForOutput("发送请求失败: ", kPatience)) << agent.output();
  agent.stop(SIGKILL);
  EXPECT_TRUE(agent.output().starts_with("成功读取文件内容: e2e-device\n\n发送请求失败: "))
      << agent.output();
}

TEST_F(JournalPriorityE2eTest, TheLinesOnStandardErrorCarryTheirsToo) {
  installDevice("1.0", "old executable");
  server_.assign("1.0", "current");
  auto first = startAgent();
  ASSERT_TRUE(first->waitForOutput("版本号相同，无需下载\n", kPatience)) << first->output();
  AgentProcess second(agentBinary_, {sudo_.pathVariable()},
                      {.journal = AgentStart::Journal::kErrors});
  EXPECT_NE(second.waitForExit(kPatience), -1);
  EXPECT_EQ(second.errors(),
            "<4>另一个 ota-agent 正在管理 " + std::string(OTA_E2E_DEVICE_DIR) + "，退出\n");
}

}  // namespace
}  // namespace ota::testing
