// Every way an update can end, run by the real agent against a loopback server
// and the sudo stand-in. After each, the device keeps one invariant: the
// executable is the old one or the verified new one, with its execute bit; the
// record names it; the service runs again after any stop; no staging or probe
// file is left behind; the next cycle comes when the outcome says; and on the
// signed agents the floor of release epochs is that of the release in place.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "e2e/device_harness.h"
#include "support/loopback_server.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds kPatience{20'000};
const std::string kDir = OTA_E2E_DEVICE_DIR;
const std::string kRestarted = "成功启动 carstart.service\n";
// The signed agents' device: the installed release at epoch 2, the new one signed at 3.
const std::string kFloor = kDir + "/release-epoch";
const std::string kOldFloor = "2\n";
const std::string kNewFloor = "3\n";

// What a case may set up before the agent starts.
struct Rig {
  E2eUpdateServer& server;
  FakeSudo& sudo;
  std::string old = "old executable, release 1.0";
  std::string fresh = "new executable, release 1.1";
  std::vector<std::shared_ptr<void>> keep = {};  // servers and mounts for the test's life
  std::string skipReason = "";

  void mountTmpfs(const std::string& path, size_t bytes) {
    auto mount = std::make_shared<TmpfsMount>(path, bytes);
    if (!mount->mounted()) skipReason = mount->reason();
    keep.push_back(mount);
  }
  // Answers package requests from a raw server with these bytes.
  void servePackageRaw(std::vector<RawAnswer> answers) {
    auto raw = std::make_shared<RawServer>(std::move(answers));
    server.setPackageUrl(raw->url("/pkg/main"));
    keep.push_back(raw);
  }
};

enum class Executable { kOld, kNew };
enum class Next {
  kRetriesSoon,
  kWaitsLong,
  kUpToDate,
  // The next answer names the release that was rolled back: the agent leaves
  // it alone and waits long.
  kSkipsTheRelease,
  // The service could not be restarted: each later cycle tries again, ever
  // further apart, and asks nothing meanwhile.
  kRestartsBeforeAsking,
};

struct FaultCase {
  const char* name;
  std::function<void(Rig&)> arrange;
  // The line that ends the first attempt.
  std::string endsWith;
  Executable executable;
  Next next;
  // A line the first attempt prints on its way, when the row names one.
  std::string reports = "";
  // Downloading before the stop: the line that ends the first attempt when it
  // ends before the stop, with no command run; empty: it ends as above.
  std::string endsBeforeTheStop = "";
  // On the signed agents: what release-epoch holds before the update.
  std::string floor = kOldFloor;
  // Set by the instantiation, not by the rows: the agent downloads first, the
  // agent has release keys.
  bool downloadFirst = false;
  bool signedAgent = false;
};

void PrintTo(const FaultCase& row, std::ostream* os) { *os << row.name; }

std::string bigExecutable(size_t bytes) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// Sends bytes, then closes the connection.
RawAnswer closingAfter(std::string bytes) { return {std::move(bytes), milliseconds(0), ""}; }

FakeSudoAnswer failing(std::string why) {
  return {.output = "", .errorOutput = std::move(why), .exitStatus = 1};
}

const FaultCase kFaults[] = {
    {"Succeeds", [](Rig&) {}, "重启命令已执行\n", Executable::kNew, Next::kWaitsLong},
    {"StopFails", [](Rig& r) { r.sudo.on("systemctl stop carstart.service", failing("denied\n")); },
     "停止 carstart.service 失败", Executable::kOld, Next::kRetriesSoon},
    // The stop command ended at its bound: the service manager's stop job goes
    // on, so the service is restarted.
    {"StopEndsAtItsBound",
     [](Rig& r) { r.sudo.on("systemctl stop carstart.service", {.hang = true}); },
     "停止 carstart.service 失败: 停止服务失败: no end within", Executable::kOld,
     Next::kRetriesSoon, kRestarted},
    {"RestartFailsAfterRollBack",
     [](Rig& r) {
       r.server.assign("1.1", "gone", 500);
       r.sudo.on("systemctl restart carstart.service", failing("unit failed\n"));
     },
     "启动 carstart.service 失败", Executable::kOld, Next::kRestartsBeforeAsking, "",
     "下载文件失败: "},
    // The service does not start on the new executable: the old one goes back
    // and runs, and that release is not tried again.
    {"RestartFailsOnTheNewExecutable",
     [](Rig& r) {
       FakeSudoAnswer once = failing("Job for carstart.service failed.\n");
       once.times = 1;
       r.sudo.on("systemctl restart carstart.service", once);
     },
     kRestarted, Executable::kOld, Next::kSkipsTheRelease},
    // The roll-back's restart fails too: the next cycle restarts the service
    // before it looks at the answer, which names the release rolled back.
    {"RestartFailsOnTheNewExecutableAndAfterTheRollBack",
     [](Rig& r) {
       FakeSudoAnswer twice = failing("Job for carstart.service failed.\n");
       twice.times = 2;
       r.sudo.on("systemctl restart carstart.service", twice);
     },
     "启动 carstart.service 失败", Executable::kOld, Next::kSkipsTheRelease, kRestarted},
    // The download lands in a file of another account, left where downloads go
    // before each attempt: the agent gives it no execute bits, so it is no
    // update, and the old executable goes back.
    {"ExecuteBitCannotBeSet",
     [](Rig& r) {
       r.server.onQuery([](int) {
         writeFile(kDir + "/main.tmp", "another account's file");
         fs::permissions(kDir + "/main.tmp", fs::perms(0644));
         if (::chown((kDir + "/main.tmp").c_str(), 65534, 65534) != 0) {
           ADD_FAILURE() << "chown: " << std::strerror(errno);
         }
       });
       if (::geteuid() != 0) r.skipReason = "another account's file needs root to make";
     },
     kRestarted, Executable::kOld, Next::kRetriesSoon,
     "设置可执行权限失败: 执行命令出错: 文件 " + kDir +
         "/main 不属于本账户（所有者 uid 65534，本账户 uid 0），无法设置可执行权限\n"},
    {"RebootFails", [](Rig& r) { r.sudo.on("reboot", failing("reboot: not allowed\n")); },
     "执行重启命令失败", Executable::kNew, Next::kUpToDate},
    {"ConnectionRefused",
     [](Rig& r) {
       r.server.setPackageUrl("http://127.0.0.1:" + std::to_string(closedLoopbackPort()) +
                              "/pkg/main");
     },
     kRestarted, Executable::kOld, Next::kRetriesSoon, "", "下载文件失败: "},
    {"ClosedMidHeader",
     [](Rig& r) { r.servePackageRaw({closingAfter("HTTP/1.1 200 OK\r\nContent-Len")}); },
     kRestarted, Executable::kOld, Next::kRetriesSoon, "", "下载文件失败: "},
    {"ClosedMidBody",
     [](Rig& r) {
       r.servePackageRaw(
           {closingAfter("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "40\r\nnew executable, rel")});
     },
     kRestarted, Executable::kOld, Next::kRetriesSoon, "", "下载文件失败: "},
    {"BodyShorterThanItsLength",
     [](Rig& r) {
       r.servePackageRaw(
           {closingAfter("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + r.fresh)});
     },
     kRestarted, Executable::kOld, Next::kRetriesSoon, "", "下载文件失败: "},
    // A length no package has: it fails at once, before a byte reaches the disk.
    {"PackageLargerThanTheBound",
     [](Rig& r) {
       r.servePackageRaw(
           {closingAfter("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + r.fresh)});
     },
     kRestarted, Executable::kOld, Next::kRetriesSoon,
     "下载文件失败: 安装包 1000000000000 字节，超过大小上限 1073741824 字节（1024 MiB）\n",
     "下载文件失败: "},
    // Well inside the download's stall bound.
    {"StallWithinTheBound",
     [](Rig& r) {
       std::string head =
           "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.fresh.size()) + "\r\n\r\n";
       r.servePackageRaw({{head + r.fresh.substr(0, 10), milliseconds(1500), r.fresh.substr(10)}});
     },
     "重启命令已执行\n", Executable::kNew, Next::kWaitsLong},
    {"WrongDigest",
     [](Rig& r) { r.server.assign("1.1", r.fresh, 200, "0123456789abcdef0123456789abcdef"); },
     kRestarted, Executable::kOld, Next::kWaitsLong, "", "MD5 检验失败"},
    {"Package404", [](Rig& r) { r.server.assign("1.1", "<html>not here</html>", 404); }, kRestarted,
     Executable::kOld, Next::kRetriesSoon, "", "下载文件失败: "},
    {"Package500", [](Rig& r) { r.server.assign("1.1", "<html>broken</html>", 500); }, kRestarted,
     Executable::kOld, Next::kRetriesSoon, "", "下载文件失败: "},
    {"RedirectLoop",
     [](Rig& r) {
       auto loop = std::make_shared<LoopbackServer>([](httplib::Server& s) {
         s.Get("/loop",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
       });
       r.server.setPackageUrl(loop->url("/loop"));
       r.keep.push_back(loop);
     },
     kRestarted, Executable::kOld, Next::kRetriesSoon, "", "下载文件失败: "},
    // The package does not fit: its announced length fails it before a byte
    // is written, whatever room the reserve leaves.
    {"FileSystemTooSmallForTheDownload",
     [](Rig& r) {
       r.mountTmpfs(kDir, 64 * 1024);
       r.fresh = bigExecutable(256 * 1024);
       r.server.assign("1.1", r.fresh);
     },
     kRestarted, Executable::kOld, Next::kRetriesSoon, "下载文件失败: 文件系统可用空间不足: 可用 ",
     "下载文件失败: "},
    // The backup directory on a file system of its own: the backup is copied,
    // and the copy does not fit.
    {"FileSystemFullDuringBackupCopy",
     [](Rig& r) {
       r.mountTmpfs(kDir + "/backup", 64 * 1024);
       r.old = bigExecutable(256 * 1024);
     },
     kRestarted, Executable::kOld, Next::kRetriesSoon},
    {"BackupOnAnotherFileSystemThenDownloadFails",
     [](Rig& r) {
       r.mountTmpfs(kDir + "/backup", 1024 * 1024);
       r.server.assign("1.1", "gone", 500);
     },
     kRestarted, Executable::kOld, Next::kRetriesSoon, "", "下载文件失败: "},
    {"BackupOnAnotherFileSystemThenSucceeds",
     [](Rig& r) { r.mountTmpfs(kDir + "/backup", 1024 * 1024); }, "重启命令已执行\n",
     Executable::kNew, Next::kWaitsLong},
    {"BackupDirectoryCannotBeCreated",
     [](Rig&) { writeFile(kDir + "/backup", "a file where the directory belongs"); }, kRestarted,
     Executable::kOld, Next::kRetriesSoon},
};

// Faults of the floor itself, on the signed agents only. One that holds no
// number counts as 0 and is replaced by the release committed.
const FaultCase kFloorFaults[] = {
    {.name = "FloorHoldsNoNumber",
     .arrange = [](Rig&) {},
     .endsWith = "重启命令已执行\n",
     .executable = Executable::kNew,
     .next = Next::kWaitsLong,
     .reports = "读取发布纪元失败: " + kFloor + ": not a release epoch\n",
     .floor = "release three\n"},
};

// When the agent wrote the first line holding text (which may end in the line break).
std::chrono::steady_clock::time_point timeOfFirstLineWith(const AgentProcess& agent,
                                                          const std::string& text) {
  for (const auto& line : agent.lines()) {
    if ((line.text + "\n").find(text) != std::string::npos) return line.at;
  }
  ADD_FAILURE() << "no line with " << text;
  return {};
}

// Whether main.tmp is gone, looked for every millisecond up to bound.
bool downloadGoneWithin(milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (exists(kDir + "/main.tmp")) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// The same faults on the agent that downloads before the stop.
std::vector<FaultCase> downloadingFirst(std::span<const FaultCase> rows) {
  std::vector<FaultCase> cases(rows.begin(), rows.end());
  for (FaultCase& c : cases) c.downloadFirst = true;
  return cases;
}

// The same faults and those of the floor on an agent with release keys.
std::vector<FaultCase> signedAgent(std::vector<FaultCase> cases) {
  cases.insert(cases.end(), std::begin(kFloorFaults), std::end(kFloorFaults));
  for (FaultCase& c : cases) c.signedAgent = true;
  return cases;
}

class FaultMatrixTest : public DeviceE2eTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    agentBinary_ = e2eAgent(GetParam().downloadFirst, GetParam().signedAgent);
  }
  // Whether the first attempt ends before the service is stopped.
  bool endsBeforeTheStop() const {
    return GetParam().downloadFirst && !GetParam().endsBeforeTheStop.empty();
  }
};

TEST_P(FaultMatrixTest, DeviceKeepsAWorkingExecutableAndAnHonestRecord) {
  FaultCase c = GetParam();
  if (endsBeforeTheStop()) {
    c.endsWith = c.endsBeforeTheStop;
    // Nothing was stopped, so no restart is left to do: the next cycle asks again.
    if (c.next == Next::kRestartsBeforeAsking) c.next = Next::kRetriesSoon;
  }
  Rig rig{.server = server_, .sudo = sudo_};
  server_.assign("1.1", rig.fresh);
  c.arrange(rig);
  if (!rig.skipReason.empty()) GTEST_SKIP() << rig.skipReason;
  installDevice("1.0", rig.old.c_str());
  if (c.signedAgent) {
    writeFile(kFloor, c.floor);
    server_.signAnswers(releaseSignature(rig.fresh, "ota-agent release 1.1 epoch 3"));
  }

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput(c.endsWith, kPatience)) << agent->output();
  // Before the stop the download goes right after the line that ends the
  // attempt, well before the next attempt (10 units later) writes one again;
  // looked for now, since a kill at the end may fall between a later line and
  // its removal.
  const bool downloadGone = !endsBeforeTheStop() || downloadGoneWithin(milliseconds(2000));
  switch (c.next) {
    case Next::kRetriesSoon: {
      // The next attempt follows the short wait and ends the same way.
      EXPECT_TRUE(agent->waitForOutput(c.endsWith, milliseconds(5000), 2)) << agent->output();
      // The next query follows the short wait (10 units), not the long one
      // (1810); the bound leaves room for a busy machine (367 ms seen once
      // in a full run). The back-off test measures the waits themselves (a
      // line's time is when the test read it, so no lower bound here).
      const auto queries = server_.queryTimes();
      ASSERT_GE(queries.size(), 2u) << agent->output();
      const auto gap = queries[1] - timeOfFirstLineWith(*agent, c.endsWith);
      EXPECT_LT(gap, 60 * kUnit) << agent->output();
      break;
    }
    case Next::kWaitsLong:
      agent->readFor(50 * kUnit);
      EXPECT_EQ(server_.queries(), 1) << agent->output();
      break;
    case Next::kUpToDate:
      EXPECT_TRUE(agent->waitForOutput("版本号相同，无需下载\n", milliseconds(5000)))
          << agent->output();
      break;
    case Next::kSkipsTheRelease:
      EXPECT_TRUE(
          agent->waitForOutput("版本 1.1 未能运行，已回滚过，跳过更新\n", milliseconds(5000)))
          << agent->output();
      agent->readFor(50 * kUnit);
      EXPECT_EQ(server_.queries(), 2) << agent->output();
      break;
    case Next::kRestartsBeforeAsking:
      // The update's restart, then two cycles' (10 and 20 units later).
      EXPECT_TRUE(agent->waitForOutput(c.endsWith, milliseconds(5000), 3)) << agent->output();
      EXPECT_EQ(server_.queries(), 1) << agent->output();
      break;
  }
  agent->stop(SIGKILL);

  SCOPED_TRACE(agent->output());
  if (!c.reports.empty()) {
    EXPECT_GE(countOf(agent->output(), c.reports), 1);
  }
  expectConsistent({{"1.0", rig.old}, {"1.1", rig.fresh}});
  DeviceState state = DeviceState::read();
  EXPECT_EQ(state.executable, c.executable == Executable::kOld ? rig.old : rig.fresh)
      << state.describe();
  // A roll-back moves the backup back; a finished update keeps it. No staging
  // or probe file stays, not even from a copy that did not fit.
  EXPECT_EQ(state.backupEntries, c.executable == Executable::kNew
                                     ? std::vector<std::string>{"main_1.0"}
                                     : std::vector<std::string>{})
      << state.describe();
  EXPECT_TRUE(unexpectedCommands(sudo_.commands()).empty());
  EXPECT_EQ(agent->errors(), "");
  if (!c.signedAgent) {
    EXPECT_FALSE(exists(kFloor));
  } else {
    EXPECT_EQ(readFile(kFloor), c.executable == Executable::kNew ? kNewFloor : c.floor);
  }
  if (endsBeforeTheStop()) {
    // Nothing was stopped, so nothing is restarted; the download is gone.
    EXPECT_EQ(sudo_.commands(), std::vector<std::string>{});
    EXPECT_TRUE(downloadGone);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest, ::testing::ValuesIn(kFaults),
                         [](const auto& row) { return std::string(row.param.name); });
INSTANTIATE_TEST_SUITE_P(DownloadFirstFaults, FaultMatrixTest,
                         ::testing::ValuesIn(downloadingFirst(kFaults)),
                         [](const auto& row) { return std::string(row.param.name); });
INSTANTIATE_TEST_SUITE_P(SignedFaults, FaultMatrixTest,
                         ::testing::ValuesIn(signedAgent({std::begin(kFaults), std::end(kFaults)})),
                         [](const auto& row) { return std::string(row.param.name); });
INSTANTIATE_TEST_SUITE_P(SignedDownloadFirstFaults, FaultMatrixTest,
                         ::testing::ValuesIn(signedAgent(downloadingFirst(kFaults))),
                         [](const auto& row) { return std::string(row.param.name); });

class FaultE2eTest : public DeviceE2eTest {};

// A version record that cannot be written: the new executable is installed and
// restarted, but the device does not reboot, and the later attempts only try
// to record the version: nothing is stopped again, and the backup of the old
// executable is never replaced by the new one.
TEST_F(FaultE2eTest, VersionThatCannotBeRecordedRebootsNothingAndKeepsTheOldBackup) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", "new executable");
  const std::string conf = device("version.conf");
  fs::create_directories(conf + ".tmp/blocked");
  const std::string failed = "写入版本号配置文件出错: open " + conf + ".tmp: File exists\n";
  const std::string recorded = "文件 " + device("main") + " 已是目标版本，已写入版本号\n";

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput(failed, kPatience, 3)) << agent->output();
  fs::remove_all(conf + ".tmp");
  ASSERT_TRUE(agent->waitForOutput(recorded, kPatience)) << agent->output();
  ASSERT_TRUE(agent->waitForOutput("版本号相同，无需下载\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  SCOPED_TRACE(agent->output());
  // One whole install and no reboot; after it, one line per attempt.
  EXPECT_EQ(sudo_.commands(), (std::vector<std::string>{
                                  "systemctl stop carstart.service",
                                  "systemctl restart carstart.service",
                              }));
  EXPECT_EQ(server_.downloads(), 1);
  EXPECT_EQ(countOf(agent->output(), "准备重启系统..."), 0);
  EXPECT_EQ(countOf(agent->output(), recorded), 1);
  // The attempts that only fail to record are held off like any failed one.
  const auto queries = server_.queryTimes();
  ASSERT_GE(queries.size(), 4u);
  EXPECT_GE(queries[2] - queries[1], 20 * kUnit);
  EXPECT_GE(queries[3] - queries[2], 40 * kUnit);
  EXPECT_EQ(readFile(device("backup/main_1.0")), "old executable");
  EXPECT_EQ(listDirectory(device("backup")), std::vector<std::string>{"main_1.0"});
  EXPECT_EQ(readFile(device("main")), "new executable");
  EXPECT_EQ(modeOf(device("main")) & 0100, 0100u);
  EXPECT_EQ(readFile(conf), "1.1");
}

// A floor that cannot be written: the release is installed and recorded and the
// device reboots, but the update's record stays, so that the next start raises
// the floor with the signature the record kept, and only then removes it.
TEST_F(FaultE2eTest, AFloorThatCannotBeWrittenIsRaisedByTheNextStart) {
  agentBinary_ = OTA_E2E_SIGNED_AGENT;
  installDevice("1.0", "old executable");
  writeFile(kFloor, kOldFloor);
  server_.assign("1.1", "new executable");
  server_.signAnswers(releaseSignature("new executable", "ota-agent release 1.1 epoch 3"));
  fs::create_directories(kFloor + ".tmp/blocked");

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);
  EXPECT_EQ(countOf(agent->output(), "写入发布纪元失败: open " + kFloor + ".tmp: File exists\n"), 1)
      << agent->output();
  EXPECT_EQ(readFile(device("version.conf")), "1.1");
  EXPECT_EQ(readFile(kFloor), kOldFloor);
  EXPECT_TRUE(exists(device("update-in-progress")));

  fs::remove_all(kFloor + ".tmp");
  server_.answerQueries(500, R"({"errCode":500,"errMsg":"maintenance"})");
  agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("请求出错，状态码: 500", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  SCOPED_TRACE(agent->output());
  EXPECT_TRUE(agent->output().starts_with(
      "检测到未完成的更新（已安装版本: 1.0，目标版本: 1.1），正在恢复\n"));
  EXPECT_EQ(readFile(kFloor), kNewFloor);
  EXPECT_FALSE(exists(device("update-in-progress")));
  expectConsistent({{"1.1", "new executable"}});
}

// A version that changes with every answer (a nightly build number) whose
// package never downloads is held off like one fixed broken release: the
// attempts follow each other ever further apart.
TEST_F(FaultE2eTest, AVersionThatChangesWithEveryAnswerIsHeldOff) {
  installDevice("1.0", "old executable");
  server_.assign("nightly-1", "gone", 500);
  server_.onQuery(
      [this](int number) { server_.assign("nightly-" + std::to_string(number), "gone", 500); });

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("成功启动 carstart.service\n", kPatience, 4)) << agent->output();
  agent->stop(SIGKILL);
  server_.onQuery(nullptr);

  SCOPED_TRACE(agent->output());
  const auto queries = server_.queryTimes();
  ASSERT_GE(queries.size(), 4u);
  EXPECT_GE(queries[2] - queries[1], 20 * kUnit);
  EXPECT_GE(queries[3] - queries[2], 40 * kUnit);
  expectConsistent({{"1.0", "old executable"}});
}

}  // namespace
}  // namespace ota::testing
