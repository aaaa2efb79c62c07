// The agents built to honour inhibitor locks, in both update orders, against a
// loopback update server, the stand-in sudo and a stand-in logind on a private
// bus of the test's own: a block lock on shutdown holds the update back before
// the stop, and the reboot until it is gone; locks that cannot be read hold
// nothing back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/fake_logind.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20'000};
const std::string kOld = "old executable, release 1.0";
const std::string kNew = "new executable, release 1.1";
const std::string kHeldBack = "设备正忙，推迟更新: carstart: driving";
const std::string kRebootDeferred = "设备正忙，推迟重启: carstart: driving";

std::vector<std::string> withoutReboot() {
  return {"systemctl stop carstart.service", "systemctl restart carstart.service"};
}

// The parameter: whether the agent downloads before the stop.
class InhibitorE2eTest : public E2eTest, public ::testing::WithParamInterface<bool> {
 protected:
  InhibitorE2eTest() {
    agentBinary_ =
        downloadFirst() ? OTA_E2E_INHIBITORS_DOWNLOAD_FIRST_AGENT : OTA_E2E_INHIBITORS_AGENT;
    installDevice("1.0", kOld.c_str());
    server_.assign("1.1", kNew);
  }

  bool downloadFirst() const { return GetParam(); }

  // The agent with its system bus at busAddress (empty: nowhere).
  std::unique_ptr<AgentProcess> startAgentOn(const std::string& busAddress) {
    std::vector<std::string> env = {sudo_.pathVariable()};
    if (!busAddress.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress);
    return std::make_unique<AgentProcess>(agentBinary_, env);
  }

  // The agent's lines after the identity.
  static std::vector<std::string> linesAfterIdentity(const AgentProcess& agent) {
    std::vector<std::string> lines = lineTexts(agent);
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() < 2) return lines;
    EXPECT_EQ(lines[0], "成功读取文件内容: e2e-device");
    return std::vector<std::string>(lines.begin() + 2, lines.end());
  }

  // The lines of a whole update with line inserted right before the reboot's.
  std::vector<std::string> updateLinesDeferringTheReboot(const std::string& line) const {
    std::vector<std::string> lines = wholeUpdateLines(downloadFirst());
    lines.insert(std::find(lines.begin(), lines.end(), "准备重启系统..."), line);
    return lines;
  }

  // Locks that cannot be read hold nothing back: a line at each of the two
  // looks, and the whole update. Returns the agent's output.
  std::string expectUpdateGoesOn(AgentProcess& agent, const std::string& why) {
    EXPECT_TRUE(agent.waitForOutput("重启命令已执行\n", kPatience)) << agent.output();
    agent.stop(SIGKILL);
    const std::string line = "无法读取阻止锁，继续: " + why;
    std::vector<std::string> expected = wholeUpdateLines(downloadFirst());
    // Before the stop: after the verified download in the download-first order.
    expected.insert(std::find(expected.begin(), expected.end(), "成功停止 carstart.service"), line);
    expected.insert(std::find(expected.begin(), expected.end(), "准备重启系统..."), line);
    EXPECT_EQ(linesAfterIdentity(agent), expected);
    return agent.output();
  }

  FakeLogind logind_;
};

// Held before the update: one line, no command, no record, and the query
// every cycle; in the download-first order the verified package waits in
// main.tmp. Released: the whole update, the package not fetched again.
TEST_P(InhibitorE2eTest, LockHeldBeforeTheStopHoldsTheUpdateBackUntilReleased) {
  logind_.set({FakeLock{}});
  auto agent = startAgentOn(logind_.address());
  ASSERT_TRUE(agent->waitForOutput(kHeldBack + "\n", kPatience)) << agent->output();
  const int heldAt = server_.queries();
  ASSERT_TRUE(waitForQueries(*agent, heldAt + 3, std::chrono::steady_clock::now() + kPatience))
      << agent->output();
  agent->readFor(5 * kUnit);
  {
    SCOPED_TRACE(agent->output());
    EXPECT_EQ(countOf(agent->output(), kHeldBack), 1);
    EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
    EXPECT_FALSE(exists(device("update-in-progress")));
    EXPECT_EQ(readFile(device("main")), kOld);
    EXPECT_EQ(exists(device("main.tmp")), downloadFirst());
    if (downloadFirst()) {
      EXPECT_EQ(readFile(device("main.tmp")), kNew);
    }
    EXPECT_EQ(server_.downloads(), downloadFirst() ? 1 : 0);
  }

  logind_.set({});
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  SCOPED_TRACE(agent->output());
  std::vector<std::string> expected = {kHeldBack};
  std::vector<std::string> update = wholeUpdateLines(downloadFirst());
  if (downloadFirst()) {
    // Downloaded and verified before the hold; checked again, not downloaded, after it.
    expected.insert(expected.begin(), update.begin(), update.begin() + 2);
    update.erase(update.begin());
  }
  expected.insert(expected.end(), update.begin(), update.end());
  EXPECT_EQ(linesAfterIdentity(*agent), expected);
  EXPECT_EQ(agent->errors(), "");
  EXPECT_EQ(sudo_.commands(), kWholeUpdateCommands);
  EXPECT_EQ(server_.downloads(), 1);
  EXPECT_EQ(readFile(device("main")), kNew);
  EXPECT_EQ(readFile(device("version.conf")), "1.1");
  EXPECT_FALSE(exists(device("main.tmp")));
}

// Taken during the health window: the update is recorded and the service
// runs the new release; the reboot waits, with no query, until the lock goes.
TEST_P(InhibitorE2eTest, LockTakenBeforeTheRebootDefersItUntilReleased) {
  std::atomic<bool> released = false;
  // The first look is the one before the stop; every later one finds the lock.
  logind_.onCall([&released](int call, std::vector<FakeLock>& locks) {
    locks.clear();
    if (call >= 2 && !released) locks.push_back(FakeLock{});
  });
  auto agent = startAgentOn(logind_.address());
  ASSERT_TRUE(agent->waitForOutput(kRebootDeferred + "\n", kPatience)) << agent->output();
  const int queries = server_.queries();
  const int looks = logind_.calls();
  agent->readFor(45 * kUnit);
  {
    SCOPED_TRACE(agent->output());
    EXPECT_EQ(server_.queries(), queries);
    EXPECT_GE(logind_.calls(), looks + 2);  // every 10 s
    EXPECT_EQ(sudo_.commands(), withoutReboot());
    EXPECT_EQ(readFile(device("main")), kNew);
    EXPECT_EQ(readFile(device("version.conf")), "1.1");
    EXPECT_FALSE(exists(device("update-in-progress")));
  }

  released = true;
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  SCOPED_TRACE(agent->output());
  EXPECT_EQ(linesAfterIdentity(*agent), updateLinesDeferringTheReboot(kRebootDeferred));
  EXPECT_EQ(sudo_.commands(), kWholeUpdateCommands);
  EXPECT_GE(agent->timeOf("准备重启系统...") - agent->timeOf(kRebootDeferred), 45 * kUnit);
}

TEST_P(InhibitorE2eTest, WithoutABusTheUpdateGoesOn) {
  auto agent = startAgentOn("");
  SCOPED_TRACE(expectUpdateGoesOn(*agent, "connect to the bus: No such file or directory"));
  EXPECT_EQ(sudo_.commands(), kWholeUpdateCommands);
  EXPECT_EQ(readFile(device("version.conf")), "1.1");
}

// Each look ends at its bound (1 s in these agents), and the update goes on.
TEST_P(InhibitorE2eTest, ABrokerThatNeverAnswersHoldsTheUpdateOnlyForTheBound) {
  SilentBroker broker;
  auto agent = startAgentOn(broker.address());
  SCOPED_TRACE(expectUpdateGoesOn(*agent, "connect to the bus: Connection timed out"));
  EXPECT_EQ(sudo_.commands(), kWholeUpdateCommands);
  const std::vector<std::chrono::steady_clock::time_point> queries = server_.queryTimes();
  ASSERT_FALSE(queries.empty());
  const milliseconds bound{OTA_E2E_BUS_CALL_TIMEOUT_MS};
  const auto toTheStop = agent->timeOf("成功停止 carstart.service") - queries.front();
  EXPECT_GE(toTheStop, bound * 9 / 10);
  EXPECT_LT(toTheStop, bound + milliseconds(3000));
}

INSTANTIATE_TEST_SUITE_P(Orders, InhibitorE2eTest, ::testing::Bool(), [](const auto& order) {
  return std::string(order.param ? "DownloadFirst" : "StopFirst");
});

}  // namespace
}  // namespace ota::testing
