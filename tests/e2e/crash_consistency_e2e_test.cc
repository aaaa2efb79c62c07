// The agent killed with SIGKILL at each step of an update and started again
// against the same server: the device must end on the new version installed and
// recorded, or, while the server keeps failing, on a working executable with the
// service running again; and the record of the update under way goes once the
// device is healthy again. The signed agents, whose device keeps the floor of
// release epochs, must end with the floor of the release in place.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "e2e/device_harness.h"
#include "support/zstd_patches.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds kPatience{20'000};
const std::string kDir = OTA_E2E_DEVICE_DIR;
const std::string kOld = "old executable, release 1.0";
const std::string kNew = "new executable, release 1.1";
const std::string kExecutable = kDir + "/main";
const std::string kRecord = kDir + "/update-in-progress";
const std::string kRepairLine = "检测到未完成的更新（已安装版本: 1.0，目标版本: 1.1），正在恢复\n";
const std::string kPatch = makePatch(kOld, kNew);
// The signed agents' device: the installed release at epoch 2, the new one signed at 3.
const std::string kFloor = kDir + "/release-epoch";
const std::string kOldFloor = "2\n";
const std::string kNewFloor = "3\n";
const std::string kNewComment = "ota-agent release 1.1 epoch 3";

// Where the agent is killed: at a command the stand-in sudo sees, or when the
// package (or patch) request reaches the server. Between the backup's two
// renames, in the application of a patch and between the version record and
// the removal of the update's record no command or request lies (nor, in a
// signed agent, between the version record and the floor's write), so there
// the test kills at the step before and then lays out what the next steps do
// on disk.
enum class Hook {
  kAfterCommand,
  kBeforeCommand,
  kAtPackageRequest,
  kHalfwayThroughPackage,
  kBetweenBackupRenames,
  kAfterVersionRecord,
  kAfterFloor,  // the version recorded and the floor raised
  kAtPatchRequest,
  kHalfwayThroughPatch,
  kInPatchApplication,
};

struct CrashPoint {
  const char* name;
  Hook hook;
  std::string command = "";
  // Whether the new executable is already in place when the agent dies.
  bool promoted = false;
  // Whether the update is unfinished, its record still there.
  bool cutShort = true;
  // Whether the agent downloads before it stops the service.
  bool downloadFirst = false;
  // Whether it is built with release keys (set by the instantiation).
  bool signedAgent = false;
  // Whether it is built with patch updates, and the server offers a patch.
  bool patch = false;
};

void PrintTo(const CrashPoint& point, std::ostream* os) { *os << point.name; }

// The steps of an update in their order; each crash point lies right after the
// step it is named for.
const CrashPoint kCrashPoints[] = {
    {"AfterStop", Hook::kAfterCommand, "systemctl stop carstart.service"},
    {"BetweenBackupRenames", Hook::kBetweenBackupRenames, "systemctl stop carstart.service"},
    {"AfterBackup", Hook::kAtPackageRequest},
    {"DuringDownload", Hook::kHalfwayThroughPackage},
    // The promotion gives the executable its bits; no command lies between.
    {"AfterPromotion", Hook::kBeforeCommand, "systemctl restart carstart.service", true},
    {"AfterRestart", Hook::kAfterCommand, "systemctl restart carstart.service", true},
    {"AfterVersionRecord", Hook::kAfterVersionRecord, "systemctl restart carstart.service", true},
    {"BeforeReboot", Hook::kBeforeCommand, "reboot", true, false},
};

// The same steps downloading before the stop: the record is written only once
// the package is verified, right before the stop, so a crash in the download
// leaves the service running and no record. Between the backup and the
// promotion no command or request lies; the points either side bound it.
const CrashPoint kDownloadFirstCrashPoints[] = {
    {.name = "AtPackageRequest",
     .hook = Hook::kAtPackageRequest,
     .cutShort = false,
     .downloadFirst = true},
    {.name = "DuringDownload",
     .hook = Hook::kHalfwayThroughPackage,
     .cutShort = false,
     .downloadFirst = true},
    {.name = "AfterStop",
     .hook = Hook::kAfterCommand,
     .command = "systemctl stop carstart.service",
     .downloadFirst = true},
    {.name = "BetweenBackupRenames",
     .hook = Hook::kBetweenBackupRenames,
     .command = "systemctl stop carstart.service",
     .downloadFirst = true},
    {.name = "AfterPromotion",
     .hook = Hook::kBeforeCommand,
     .command = "systemctl restart carstart.service",
     .promoted = true,
     .downloadFirst = true},
    {.name = "AfterRestart",
     .hook = Hook::kAfterCommand,
     .command = "systemctl restart carstart.service",
     .promoted = true,
     .downloadFirst = true},
    {.name = "AfterVersionRecord",
     .hook = Hook::kAfterVersionRecord,
     .command = "systemctl restart carstart.service",
     .promoted = true,
     .downloadFirst = true},
    {.name = "BeforeReboot",
     .hook = Hook::kBeforeCommand,
     .command = "reboot",
     .promoted = true,
     .cutShort = false,
     .downloadFirst = true},
};

// The steps of an update made from a patch, in either order: the patch's
// download and its application.
const CrashPoint kPatchCrashPoints[] = {
    {.name = "AtPatchRequest", .hook = Hook::kAtPatchRequest, .patch = true},
    {.name = "DuringPatchDownload", .hook = Hook::kHalfwayThroughPatch, .patch = true},
    {.name = "InPatchApplication", .hook = Hook::kInPatchApplication, .patch = true},
    {.name = "DownloadFirstAtPatchRequest",
     .hook = Hook::kAtPatchRequest,
     .cutShort = false,
     .downloadFirst = true,
     .patch = true},
    {.name = "DownloadFirstDuringPatchDownload",
     .hook = Hook::kHalfwayThroughPatch,
     .cutShort = false,
     .downloadFirst = true,
     .patch = true},
    {.name = "DownloadFirstInPatchApplication",
     .hook = Hook::kInPatchApplication,
     .cutShort = false,
     .downloadFirst = true,
     .patch = true},
};

// The same steps on an agent with release keys, and the cut right after the
// floor's write, before the update's record goes.
std::vector<CrashPoint> signedAgent(std::span<const CrashPoint> points) {
  std::vector<CrashPoint> rows;
  for (CrashPoint point : points) {
    point.signedAgent = true;
    rows.push_back(point);
    if (point.hook != Hook::kAfterVersionRecord) continue;
    point.name = "AfterFloor";
    point.hook = Hook::kAfterFloor;
    rows.push_back(point);
  }
  return rows;
}

const CrashPoint& crashPoint(std::string_view name) {
  return *std::find_if(std::begin(kCrashPoints), std::end(kCrashPoints),
                       [name](const CrashPoint& point) { return point.name == name; });
}

// The value of the record's "staging: " line; empty without one.
std::string stagingNameIn(const std::string& record) {
  const std::string key = "\nstaging: ";
  size_t at = record.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return record.substr(at, record.find('\n', at) - at);
}

// Reads the agent's output until done() holds; false on timeout or when the
// agent has ended.
bool waitUntil(AgentProcess& agent, const std::function<bool()>& done, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline || !agent.running()) return done();
    agent.readFor(milliseconds(20));
  }
  return true;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class CrashTest : public DeviceE2eTest {
 protected:
  // Runs the agent into the crash point and checks that it died there.
  void crashAt(const CrashPoint& point) {
    std::atomic<pid_t> victim{-1};
    auto kill = [&victim] {
      if (victim > 0) ::kill(victim, SIGKILL);
    };
    switch (point.hook) {
      case Hook::kAfterCommand:
      case Hook::kBetweenBackupRenames:
      case Hook::kAfterVersionRecord:
      case Hook::kAfterFloor:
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
      case Hook::kAtPatchRequest:
      case Hook::kInPatchApplication:
        server_.onPatchRequest(kill);
        break;
      case Hook::kHalfwayThroughPatch:
        server_.onPatchRequest(kill, true);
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
    server_.onPatchRequest(nullptr);
    crashOutput_ = agent->output();

    if (point.hook == Hook::kBetweenBackupRenames) {
      // The backup moves the executable under the staging name its record gave.
      const std::string staging = stagingNameIn(readFile(kRecord));
      ASSERT_FALSE(staging.empty()) << readFile(kRecord);
      fs::create_directories(device("backup"));
      fs::rename(kExecutable, device("backup/" + staging));
    }
    if (point.hook == Hook::kAfterVersionRecord || point.hook == Hook::kAfterFloor) {
      writeFile(device("version.conf"), "1.1");
    }
    if (point.hook == Hook::kAfterFloor) writeFile(kFloor, kNewFloor);
    if (point.hook == Hook::kInPatchApplication) {
      // The whole patch downloaded, its result written halfway into its place,
      // which has the result's size from the start.
      writeFile(device("main.patch"), kPatch);
      writeFile(device("main.tmp"),
                kNew.substr(0, kNew.size() / 2) + std::string(kNew.size() - kNew.size() / 2, '\0'));
    }

    ASSERT_EQ(exists(kRecord), point.cutShort) << crashOutput_;
    if (point.cutShort) {
      EXPECT_TRUE(readFile(kRecord).starts_with(
          "installed: 1.0\nanswered: 1.1\nmd5: " + md5Hex(kNew) + "\nstarted: "))
          << readFile(kRecord);
    }
  }

  // Starts the agent again and reads until settled() holds for its output; the
  // record of the update must be gone by then, or very soon after.
  void startAgain(const std::function<bool(const std::string&)>& settled) {
    again_ = startAgent();
    ASSERT_TRUE(waitUntil(
        *again_, [&] { return settled(again_->output()); }, kPatience))
        << crashOutput_ << "---\n"
        << again_->output();
    EXPECT_TRUE(waitUntil(
        *again_, [] { return !exists(kRecord); }, milliseconds(2000)))
        << readFile(kRecord);
    again_->stop(SIGKILL);
  }

  // The start after the crash says which update was cut short, first thing,
  // before the identity is read, when (and only when) one was.
  void expectRepairLine(const CrashPoint& point) {
    const std::string& out = again_->output();
    EXPECT_EQ(out.starts_with(kRepairLine), point.cutShort) << out;
    EXPECT_EQ(countOf(out, kRepairLine), point.cutShort ? 1 : 0) << out;
    if (!point.cutShort) {
      EXPECT_TRUE(out.starts_with("成功读取文件内容: e2e-device\n\n")) << out;
    }
  }

  std::string crashOutput_;
  std::unique_ptr<AgentProcess> again_;
};

class CrashConsistencyTest : public CrashTest, public ::testing::WithParamInterface<CrashPoint> {
 protected:
  void SetUp() override {
    if (GetParam().patch) {
      agentBinary_ =
          GetParam().downloadFirst ? OTA_E2E_PATCH_DOWNLOAD_FIRST_AGENT : OTA_E2E_PATCH_AGENT;
    } else {
      agentBinary_ = e2eAgent(GetParam().downloadFirst, GetParam().signedAgent);
    }
  }

  // 1.0 installed, the server assigning 1.1 (and offering the patch to it);
  // signed, each at its epoch.
  void installAndAssign() {
    installDevice("1.0", kOld.c_str());
    server_.assign("1.1", kNew);
    if (GetParam().patch) server_.offerPatch(kPatch, md5Hex(kOld));
    if (!GetParam().signedAgent) return;
    writeFile(kFloor, kOldFloor);
    server_.signAnswers(releaseSignature(kNew, kNewComment));
  }

  // The floor is that of the release in place; an agent without release keys
  // never writes one.
  void expectFloorOf(const std::string& executable) {
    if (!GetParam().signedAgent) {
      EXPECT_FALSE(exists(kFloor));
      return;
    }
    EXPECT_EQ(readFile(kFloor), executable == kNew ? kNewFloor : kOldFloor);
  }
};

TEST_P(CrashConsistencyTest, RestartedAgentInstallsAndRecordsTheNewVersion) {
  installAndAssign();
  crashAt(GetParam());
  if (HasFatalFailure()) return;

  // A device whose record already names the new version finds itself up to date.
  startAgain([](const std::string& out) {
    return contains(out, "重启命令已执行\n") || contains(out, "版本号相同，无需下载\n");
  });
  if (HasFatalFailure()) return;

  SCOPED_TRACE(crashOutput_ + "--- after the restart:\n" + again_->output());
  expectRepairLine(GetParam());
  expectConsistent({{"1.0", kOld}, {"1.1", kNew}});
  EXPECT_EQ(DeviceState::read().executable, kNew);
  EXPECT_EQ(DeviceState::read().record, "1.1");
  EXPECT_TRUE(DeviceState::read().leftovers().empty());
  EXPECT_FALSE(exists(device("main.patch")));
  expectFloorOf(kNew);
}

TEST_P(CrashConsistencyTest, WhileThePackageKeepsFailingTheDeviceRunsAWorkingExecutable) {
  installAndAssign();
  crashAt(GetParam());
  if (HasFatalFailure()) return;
  server_.assign("1.1", "gone", 500);
  if (GetParam().patch) server_.offerPatch("gone", md5Hex(kOld));

  // Up to date, or the failed attempt rolled back and the service restarted
  // (downloading first, a failed download stopped nothing).
  startAgain([downloadFirst = GetParam().downloadFirst](const std::string& out) {
    size_t failed = out.find("下载文件失败");
    return contains(out, "版本号相同，无需下载\n") ||
           (failed != std::string::npos &&
            (downloadFirst ||
             out.find("成功启动 carstart.service\n", failed) != std::string::npos));
  });
  if (HasFatalFailure()) return;

  SCOPED_TRACE(crashOutput_ + "--- after the restart:\n" + again_->output());
  expectRepairLine(GetParam());
  if (!GetParam().promoted) {
    // Nothing new was in place yet: the old executable is back and recorded.
    expectConsistent({{"1.0", kOld}});
    EXPECT_EQ(DeviceState::read().executable, kOld);
  } else {
    // The verified new executable was already in place: it is the installed
    // version now.
    expectConsistent({{"1.1", kNew}});
    EXPECT_EQ(DeviceState::read().executable, kNew);
  }
  expectFloorOf(GetParam().promoted ? kNew : kOld);
  EXPECT_TRUE(DeviceState::read().leftovers().empty()) << DeviceState::read().describe();
  // A partial or unpromoted download is gone, and not only once a later
  // download has taken its place.
  EXPECT_FALSE(exists(device("main.tmp")));
  EXPECT_FALSE(exists(device("main.patch")));
}

TEST_P(CrashConsistencyTest, WhileTheServerAnswersOnlyErrorsTheDeviceRunsAWorkingExecutable) {
  installAndAssign();
  crashAt(GetParam());
  if (HasFatalFailure()) return;
  // No cycle gets as far as an update: the device must be put right at start-up.
  server_.answerQueries(500, R"({"errCode":500,"errMsg":"maintenance"})");

  startAgain([](const std::string& out) { return contains(out, "请求出错，状态码: 500"); });
  if (HasFatalFailure()) return;

  SCOPED_TRACE(crashOutput_ + "--- after the restart:\n" + again_->output());
  expectRepairLine(GetParam());
  if (!GetParam().promoted) {
    expectConsistent({{"1.0", kOld}});
    EXPECT_EQ(DeviceState::read().executable, kOld);
  } else {
    expectConsistent({{"1.1", kNew}});
    EXPECT_EQ(DeviceState::read().executable, kNew);
  }
  expectFloorOf(GetParam().promoted ? kNew : kOld);
  EXPECT_TRUE(DeviceState::read().leftovers().empty()) << DeviceState::read().describe();
  // A partial or unpromoted download is gone, and not only once a later
  // download has taken its place; so is a patch, at start.
  EXPECT_FALSE(exists(device("main.tmp")));
  EXPECT_FALSE(exists(device("main.patch")));
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashConsistencyTest, ::testing::ValuesIn(kCrashPoints),
                         [](const auto& row) { return std::string(row.param.name); });
INSTANTIATE_TEST_SUITE_P(DownloadFirstSteps, CrashConsistencyTest,
                         ::testing::ValuesIn(kDownloadFirstCrashPoints),
                         [](const auto& row) { return std::string(row.param.name); });
INSTANTIATE_TEST_SUITE_P(PatchSteps, CrashConsistencyTest, ::testing::ValuesIn(kPatchCrashPoints),
                         [](const auto& row) { return std::string(row.param.name); });
INSTANTIATE_TEST_SUITE_P(SignedSteps, CrashConsistencyTest,
                         ::testing::ValuesIn(signedAgent(kCrashPoints)),
                         [](const auto& row) { return std::string(row.param.name); });
INSTANTIATE_TEST_SUITE_P(SignedDownloadFirstSteps, CrashConsistencyTest,
                         ::testing::ValuesIn(signedAgent(kDownloadFirstCrashPoints)),
                         [](const auto& row) { return std::string(row.param.name); });

// The repair needs no identity: an update cut short after the backup, with the
// identity file gone by the next start, is put right while the agent waits for it.
TEST_F(CrashTest, RepairRunsBeforeTheIdentityWait) {
  installDevice("1.0", kOld.c_str());
  server_.assign("1.1", kNew);
  crashAt(crashPoint("AfterBackup"));
  if (HasFatalFailure()) return;
  fs::remove(device("Deviceld.txt"));

  again_ = startAgent();
  ASSERT_TRUE(again_->waitForOutput("文件不存在，等待10s后重试...\n", kPatience))
      << again_->output();
  again_->stop(SIGKILL);

  SCOPED_TRACE(crashOutput_ + "--- after the restart:\n" + again_->output());
  EXPECT_TRUE(again_->output().starts_with(kRepairLine));
  expectConsistent({{"1.0", kOld}});
  EXPECT_EQ(DeviceState::read().executable, kOld);
  EXPECT_FALSE(exists(kRecord));
  EXPECT_EQ(server_.queries(), 1);
}

// The repair records the version of a verified executable it finds in place, so
// the next update backs that executable up under its own version.
TEST_F(CrashTest, AfterARepairedPromotionTheNextBackupIsNamedAfterTheNewVersion) {
  installDevice("1.0", kOld.c_str());
  server_.assign("1.1", kNew);
  crashAt(crashPoint("AfterPromotion"));
  if (HasFatalFailure()) return;
  server_.assign("1.1", "gone", 500);
  startAgain([](const std::string& out) { return contains(out, "版本号相同，无需下载\n"); });
  if (HasFatalFailure()) return;
  ASSERT_EQ(readFile(device("version.conf")), "1.1");

  const std::string newer = "newer executable, release 1.2";
  server_.assign("1.2", newer);
  auto next = startAgent();
  ASSERT_TRUE(next->waitForOutput("重启命令已执行\n", kPatience)) << next->output();
  next->stop(SIGKILL);

  SCOPED_TRACE(next->output());
  EXPECT_EQ(readFile(device("backup/main_1.1")), kNew);
  EXPECT_EQ(readFile(device("backup/main_1.0")), kOld);
  EXPECT_EQ(readFile(kExecutable), newer);
  EXPECT_EQ(readFile(device("version.conf")), "1.2");
}

// A staging file left by an earlier attempt (a copy cut short by a power cut
// while the executable stayed in place) is no executable: an update that finds
// neither the executable nor its backup does not put it back, and the next
// backup made with the executable in place removes it.
TEST_F(CrashTest, StagingFileOfAnEarlierAttemptIsNeverPutBack) {
  installDevice("1.0", nullptr);
  fs::create_directories(device("backup"));
  const std::string partial = device("backup/main_1700000000000000000.tmp");
  writeFile(partial, std::string("\x7f"
                                 "ELF\x02\x01",
                                 6));
  fs::permissions(partial, fs::perms(0644));
  server_.assign("1.1", "gone", 500);
  // Between the two attempts: what the first left, then the executable back in place.
  std::atomic<bool> executableAfterFirst{true};
  std::atomic<bool> partialAfterFirst{false};
  server_.onQuery([&, this](int number) {
    if (number != 2) return;
    executableAfterFirst = exists(kExecutable);
    partialAfterFirst = exists(partial);
    installDevice("1.0", kOld.c_str());
  });

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("成功启动 carstart.service\n", kPatience, 2)) << agent->output();
  agent->stop(SIGKILL);
  server_.onQuery(nullptr);

  SCOPED_TRACE(agent->output());
  EXPECT_EQ(countOf(agent->output(), "下载文件失败: 下载文件失败，状态码: 500\n"), 2);
  EXPECT_EQ(
      countOf(agent->output(), "回滚备份失败: 备份文件不存在: " + kDir + "/backup/main_1.0\n"), 1);
  EXPECT_FALSE(executableAfterFirst);
  EXPECT_TRUE(partialAfterFirst);
  expectConsistent({{"1.0", kOld}});
  EXPECT_EQ(DeviceState::read().executable, kOld);
  EXPECT_EQ(DeviceState::read().backupEntries, std::vector<std::string>{});
}

// A record cut to a few bytes (a file system that lost its end) cannot say
// which update was under way; with no executable in place, the backup named
// after the version in the version record goes back before the restart.
TEST_F(CrashTest, DamagedRecordWithoutExecutablePutsTheRecordedVersionsBackupBack) {
  installDevice("1.0", nullptr);
  fs::create_directories(device("backup"));
  writeFile(device("backup/main_1.0"), kOld);
  fs::permissions(device("backup/main_1.0"), fs::perms(0755));
  writeFile(device("backup/main_0.9"), "older executable, release 0.9");
  writeFile(kRecord, "installed: 1.0\nansw");
  server_.assign("1.0", kOld);

  again_ = startAgent();
  ASSERT_TRUE(again_->waitForOutput("版本号相同，无需下载\n", kPatience)) << again_->output();
  again_->stop(SIGKILL);

  SCOPED_TRACE(again_->output());
  EXPECT_TRUE(contains(again_->output(), "文件 " + kExecutable + " 不存在，已从备份恢复\n"));
  expectConsistent({{"1.0", kOld}});
  EXPECT_EQ(DeviceState::read().executable, kOld);
  EXPECT_EQ(DeviceState::read().backupEntries, std::vector<std::string>{"main_0.9"});
  EXPECT_EQ(sudo_.commands(), std::vector<std::string>{"systemctl restart carstart.service"});
  // Left for an operator: it says nothing more.
  EXPECT_EQ(readFile(kRecord), "installed: 1.0\nansw");
}

// A cut in or just after the download leaves main.tmp: a part of the package,
// or all of it verified. With the backup there the repair puts it back and
// removes the download before the restart (no later download truncates it
// while the server answers only errors). When the update began with no
// executable in place there is no backup: a verified download is then the new
// version, put in place and recorded at start; any other goes all the same.
TEST_F(CrashTest, ADownloadLeftByACutIsPromotedOnlyWithoutABackup) {
  const struct {
    const char* what;
    bool backup;
    std::string download;
    // Version and content afterwards; none: still no executable.
    std::optional<std::pair<std::string, std::string>> release;
  } cases[] = {
      {"verified, without a backup", false, kNew, std::pair{"1.1", kNew}},
      {"partial, beside the backup", true, kNew.substr(0, 10), std::pair{"1.0", kOld}},
      {"verified, beside the backup", true, kNew, std::pair{"1.0", kOld}},
      {"partial, without a backup", false, kNew.substr(0, 10), std::nullopt},
      {"another whole file, without a backup", false, kNew + " and more", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kDir);
    fs::create_directories(device("backup"));
    installDevice("1.0", nullptr);
    if (c.backup) {
      writeFile(device("backup/main_1.0"), kOld);
      fs::permissions(device("backup/main_1.0"), fs::perms(0755));
    }
    writeFile(device("main.tmp"), c.download);
    writeFile(kRecord,
              "installed: 1.0\nanswered: 1.1\nmd5: " + md5Hex(kNew) +
                  "\nstarted: 1700000000000000000\nstaging: main_1700000000000000000.tmp\n");
    server_.answerQueries(500, R"({"errCode":500,"errMsg":"maintenance"})");

    again_ = startAgent();
    ASSERT_TRUE(again_->waitForOutput("请求出错，状态码: 500", kPatience)) << again_->output();
    again_->stop(SIGKILL);

    SCOPED_TRACE(again_->output());
    if (c.release) {
      expectConsistent({*c.release});
      EXPECT_EQ(DeviceState::read().executable, c.release->second);
    } else {
      expectConsistent({}, true);
      EXPECT_EQ(DeviceState::read().executable, std::nullopt);
    }
    EXPECT_FALSE(exists(device("main.tmp")));
    EXPECT_FALSE(exists(kRecord));
  }
}

}  // namespace
}  // namespace ota::testing
