// The real agent asked to stop (SIGTERM, as systemctl stop, a restart of its
// unit or a package removal sends it; SIGINT from a terminal) at each kind of
// point of an update and between cycles, with the stand-in sudo: it ends with
// status 0, and the service runs on an executable the version record names.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "e2e/device_harness.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kPatience{20'000};
const std::string kDir = OTA_E2E_DEVICE_DIR;
const std::string kOld = "old executable, release 1.0";
const std::string kNew = "new executable, release 1.1";
const std::string kStop = "systemctl stop carstart.service";
const std::string kRestart = "systemctl restart carstart.service";

class StopRequestE2eTest : public DeviceE2eTest {
 protected:
  // Waits for the agent to end by itself and checks that it exited with 0.
  void expectEndedCleanly(AgentProcess& agent) {
    ASSERT_TRUE(waitForExit(agent, kPatience)) << agent.output();
    const int status = agent.stop(SIGKILL);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(agent.errors(), "");
  }
};

// SIGTERM halfway through the download: the transfer is abandoned and rolled
// back at once. Downloading first, nothing else was touched.
TEST_F(StopRequestE2eTest, DuringTheDownloadItRollsBackAndEnds) {
  for (bool downloadFirst : {false, true}) {
    SCOPED_TRACE(downloadFirst ? "download first" : "default order");
    sudo_.clearCommands();
    agentBinary_ = downloadFirst ? OTA_E2E_DOWNLOAD_FIRST_AGENT : OTA_E2E_AGENT;
    installDevice("1.0", kOld.c_str());
    server_.assign("1.1", kNew);
    std::atomic<pid_t> agentPid{-1};
    std::atomic<steady_clock::time_point> sent{};
    // The transfer stays open for a while after the signal: it is the stop
    // request that ends it, not the server.
    server_.onPackageHalfSent([&] {
      sent = steady_clock::now();
      ::kill(agentPid, SIGTERM);
      std::this_thread::sleep_for(milliseconds(2000));
    });
    auto agent = startAgent();
    agentPid = agent->pid();
    expectEndedCleanly(*agent);
    EXPECT_LT(msBetween(sent.load(), steady_clock::now()), 1500)
        << "the transfer was not abandoned";

    SCOPED_TRACE(agent->output());
    const std::string abandoned =
        "下载文件失败: GET \"" + server_.packageUrl() + "\": abandoned on SIGTERM";
    std::vector<std::string> lines = {"成功读取文件内容: e2e-device", ""};
    if (downloadFirst) {
      lines.push_back(abandoned);
      EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
    } else {
      lines.insert(lines.end(),
                   {"成功停止 carstart.service", abandoned, "成功启动 carstart.service"});
      EXPECT_EQ(sudo_.commands(), (std::vector<std::string>{kStop, kRestart}));
    }
    EXPECT_EQ(lineTexts(*agent), lines);
    expectConsistent({{"1.0", kOld}});
    // No record and no download left; the backup went back.
    std::vector<std::string> files = {"Deviceld.txt", "main", "version.conf"};
    if (!downloadFirst) files.insert(files.begin() + 1, "backup");
    EXPECT_EQ(listDirectory(kDir), files);
    EXPECT_EQ(DeviceState::read().backupEntries, std::vector<std::string>{});
    std::filesystem::remove_all(device("backup"));
  }
}

// SIGTERM while a command runs: it runs to its end. During the stop, the
// update is then given up with nothing moved, and the service restarted; once
// the service was restarted on the new executable, the health window runs to
// its end and the release is recorded, but there is no reboot.
TEST_F(StopRequestE2eTest, DuringACommandItRunsToItsEndThenTheUpdateStops) {
  std::vector<std::string> installed = {"成功读取文件内容: e2e-device", ""};
  for (const std::string& line : wholeUpdateLines(false)) installed.push_back(line);
  installed.resize(installed.size() - 2);  // the reboot's two lines
  installed.push_back("收到 SIGTERM，跳过重启");
  const struct {
    std::string command;
    std::vector<std::string> lines;
    std::pair<std::string, std::string> release;
    std::vector<std::string> files;
  } cases[] = {
      {kStop,
       {"成功读取文件内容: e2e-device", "", "成功停止 carstart.service", "收到 SIGTERM，放弃更新",
        "成功启动 carstart.service"},
       {"1.0", kOld},
       {"Deviceld.txt", "main", "version.conf"}},
      {kRestart, installed, {"1.1", kNew}, {"Deviceld.txt", "backup", "main", "version.conf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::filesystem::remove_all(kDir);
    std::filesystem::create_directories(kDir);
    sudo_.clearCommands();
    effects_.clearCalls();
    installDevice("1.0", kOld.c_str());
    server_.assign("1.1", kNew);
    effects_.stopAfter(c.command);
    auto agent = startAgent();
    expectEndedCleanly(*agent);

    SCOPED_TRACE(agent->output());
    EXPECT_EQ(lineTexts(*agent), c.lines);
    EXPECT_EQ(sudo_.commands(), (std::vector<std::string>{kStop, kRestart}));
    expectConsistent({c.release});
    EXPECT_EQ(listDirectory(kDir), c.files);
  }
}

// Between cycles the agent sleeps; either signal ends it at once.
TEST_F(StopRequestE2eTest, BetweenCyclesItEndsAtOnce) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    installDevice("1.0", kOld.c_str());
    server_.assign("1.0", kOld);
    auto agent = startAgent();
    ASSERT_TRUE(agent->waitForOutput("版本号相同，无需下载\n", kPatience)) << agent->output();
    const steady_clock::time_point sent = steady_clock::now();
    ::kill(agent->pid(), signal);
    expectEndedCleanly(*agent);
    // The long wait has 1800 s of the wait unit left.
    EXPECT_LT(msBetween(sent, steady_clock::now()), 1000);
    EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ota::testing
