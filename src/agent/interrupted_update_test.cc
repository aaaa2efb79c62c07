#include "agent/interrupted_update.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/call_log.h"
#include "support/fake_device.h"
#include "support/unit_states.h"

namespace ota {
namespace {

using testing::CallLog;
using testing::DeviceSetup;
using testing::FakeDevice;
using testing::kAutoRestart;
using testing::kFailed;
using testing::kRunning;
using testing::kRunningAgain;
using testing::LoggingClock;
using testing::LoggingConsole;
using Log = std::vector<std::string>;

// Differs from the digest in the record: a download that has it is read (md5 /d/main.tmp) but not
// promoted.
constexpr const char* kOldDigest = testing::kOldDigest;
// The answered digest, as in the record's md5. On the executable in place it sends the repair down
// the finishing path, a watched restart and then the version record; on the download it allows
// promotion when no backup can be put back.
constexpr const char* kNewDigest = testing::kNewDigest;

// Takes head by value, so fragments such as kFound stay unchanged when rows build on them. Log is
// only an alias of a std::vector, so argument-dependent lookup does not search this namespace: the
// operator is found because its uses are in here too. A braced list cannot be an operand, hence
// the Log{...} in the rows.
Log operator+(Log head, const Log& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const Log kFound = {"read update /d/update-in-progress",
                    "print 检测到未完成的更新（已安装版本: 1.0，目标版本: 1.1），正在恢复\n"};
const Log kRestored = {
    "stat /d/main",
    "rollback /d/main /d/backup [1.0] 1700000000000000000 [main_1700000000000000000.tmp]",
    "print 文件 /d/main 不存在，已从备份恢复\n"};
const Log kNoBackup = {
    "stat /d/main",
    "rollback /d/main /d/backup [1.0] 1700000000000000000 [main_1700000000000000000.tmp]",
    "print 文件 /d/main 不存在，无法从备份恢复: 备份文件不存在: /d/backup/main_1.0\n"};
const Log kUnreadable = {"read update /d/update-in-progress",
                         "print 读取更新记录出错: read /d/update-in-progress: malformed line 1\n"};
const Log kEnded = {"restart", "remove update /d/update-in-progress"};
// A download left beside an executable in place goes before anything else.
const Log kDropped = {"remove /d/main.tmp"};
// Another executable than the answered one: the version record must name the installed one.
const Log kChecked = {"read version /d/version.conf"};
// The service restarted on the answered executable, watched through the window.
const Log kWatched = {"restart", "state?", "sleep 3", "state?"};
// Not known to be the answered release: not taken for it.
const Log kUntrusted = {
    "print 无法确认文件 /d/main 是目标版本，不予采用: read /d/main: Input/output error\n"};
const Log kBackupMissing = {
    "rollback /d/main /d/backup [1.0] 1700000000000000000 [main_1700000000000000000.tmp]",
    "print 回滚备份失败: 备份文件不存在: /d/backup/main_1.0\n"};
// It did not run on it: the installed version goes back.
const Log kBackToInstalled = {
    "rollback /d/main /d/backup [1.0] 1700000000000000000 [main_1700000000000000000.tmp]",
    "executable? /d/main", "record /d/version.conf [1.0]"};

struct Case {
  const char* name;
  DeviceSetup device;
  Log expected;
  // The answered release stays in place though the service did not run on it.
  bool failedInPlace = false;
  PatchUpdates patches = PatchUpdates::kOff;
};

// GoogleTest finds this through the namespace of Case; without it, a failing row would be shown as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InterruptedUpdateTest : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptedUpdateTest, RepairsOnlyWhatTheCutShortUpdateLeft) {
  CallLog log;
  LoggingConsole console(log);
  LoggingClock clock(log);
  FakeDevice device(log, GetParam().device);
  RepairOutcome outcome =
      recoverInterruptedUpdate(device, device, console, clock, {}, GetParam().patches);
  EXPECT_EQ(log.entries(), GetParam().expected);
  EXPECT_EQ(outcome.recordFound, GetParam().device.updateRecord || GetParam().device.readUpdate);
  EXPECT_EQ(outcome.failedInPlace.has_value(), GetParam().failedInPlace);
}

// No record: nothing but a download left behind is looked at.
std::vector<Case> withoutRecordCases() {
  return {
      // Without the record nothing but a download left behind is looked at,
      // whatever the device holds. An agent was cut short at most in a download
      // with the service running (downloading before the stop), or left the part
      // of one that ran out of time: the download goes, without a line or a
      // command, and a failure to remove it says nothing either.
      {"NoRecordOnlyRemovesTheDownloadLeftBehind",
       {.updateRecord = std::nullopt,
        .executablePresent = false,
        .executableBit = false,
        .digestOfDownload = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"},
       {"read update /d/update-in-progress", "remove /d/main.tmp"}},
      // Before a query while the service is down: the part a download of this
      // process kept for its next attempt stays.
      {"NoRecordKeepsThePartOfADownloadThisProcessGoesOnWith",
       {.updateRecord = std::nullopt, .keptPartUrl = "http://127.0.0.1:9/main-1.1"},
       {"read update /d/update-in-progress"}},
      {"NoRecordFailedRemovalIsSilent",
       {.updateRecord = std::nullopt, .removeDownload = "unlink /d/main.tmp: Is a directory"},
       {"read update /d/update-in-progress", "remove /d/main.tmp"}},
  };
}

// The installed executable in place or put back, and the answered one promoted.
std::vector<Case> backupCases() {
  return {
      {"StoppedWithTheOldExecutableInPlace",
       {},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kChecked + kEnded},
      {"BackedUpThenKilled",
       {.executablePresent = false},
       kFound + kRestored + kDropped + Log{"executable? /d/main", "md5 /d/main"} + kChecked +
           kEnded},
      {"RestoredByCopyGetsItsExecuteBit",
       {.executablePresent = false, .executableBit = false},
       kFound + kRestored + kDropped + Log{"executable? /d/main", "permiss", "md5 /d/main"} +
           kChecked + kEnded},
      // The verified download was promoted: it is the new version.
      {"PromotedWithoutExecuteBitIsFinished",
       {.executableBit = false, .digestInPlace = kNewDigest},
       kFound + Log{"stat /d/main"} + kDropped +
           Log{"executable? /d/main", "permiss", "md5 /d/main"} + kWatched +
           Log{"record /d/version.conf [1.1]", "remove update /d/update-in-progress"}},
      {"PromotedAndExecutableIsFinished",
       {.digestInPlace = kNewDigest},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kWatched + Log{"record /d/version.conf [1.1]", "remove update /d/update-in-progress"}},
  };
}

// The service on the answered executable, and the roll-back.
std::vector<Case> healthWindowCases() {
  return {
      // The service does not run on the answered executable: it is no update.
      {"AnsweredExecutableFailsItsRestartGetsTheBackup",
       {.digestInPlace = kNewDigest, .restarts = {"exit status 1"}},
       kFound + Log{"stat /d/main"} + kDropped +
           Log{"executable? /d/main", "md5 /d/main", "restart",
               "print 启动 carstart.service 失败: exit status 1\n"} +
           kBackToInstalled + kEnded},
      {"AnsweredExecutableUnitFailsGetsTheBackup",
       {.digestInPlace = kNewDigest, .states = {kRunning, kFailed}},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
               "exit-code\n"} +
           kBackToInstalled + kEnded},
      {"AnsweredExecutableRestartedWithinTheWindowGetsTheBackup",
       {.digestInPlace = kNewDigest, .states = {kRunning, kRunningAgain}},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 期间被重新启动，状态 "
               "active/running，"
               "结果 success\n"} +
           kBackToInstalled + kEnded},
      // Nothing to go back to: the service is restarted all the same, and the
      // record stays, so that the release is never taken for installed.
      {"AnsweredExecutableWithoutBackupIsRestartedAndKeepsTheRecord",
       {.digestInPlace = kNewDigest,
        .rollback = "备份文件不存在: /d/backup/main_1.0",
        .states = {kRunning, kFailed}},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
               "exit-code\n",
               "rollback /d/main /d/backup [1.0] 1700000000000000000 "
               "[main_1700000000000000000.tmp]",
               "print 回滚备份失败: 备份文件不存在: /d/backup/main_1.0\n", "restart"},
       true},
      // The installed version could not be recorded after the roll-back: the
      // record stays, so that a later start puts the version record right.
      {"RollBackThatCannotRecordTheInstalledVersionKeepsTheRecord",
       {.digestInPlace = kNewDigest,
        .writeVersion = "open /d/version.conf.tmp: No space left on device",
        .restarts = {"exit status 1"}},
       kFound + Log{"stat /d/main"} + kDropped +
           Log{"executable? /d/main", "md5 /d/main", "restart",
               "print 启动 carstart.service 失败: exit status 1\n"} +
           kBackToInstalled +
           Log{"print 写入版本号配置文件出错: open /d/version.conf.tmp: No space left on device\n",
               "restart"}},
      // That later start: the installed executable is back, but the answered
      // version is recorded.
      {"AnsweredVersionRecordedBesideTheInstalledExecutableIsPutRight",
       {.recordedVersion = "1.1"},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kChecked + Log{"record /d/version.conf [1.0]"} + kEnded},
      {"AnsweredVersionThatCannotBePutRightKeepsTheRecord",
       {.recordedVersion = "1.1",
        .writeVersion = "open /d/version.conf.tmp: No space left on device"},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kChecked +
           Log{"record /d/version.conf [1.0]",
               "print 写入版本号配置文件出错: open /d/version.conf.tmp: No space left on device\n",
               "restart"}},
      // A download that cannot be removed is reported; the repair goes on.
      {"LeftDownloadThatCannotBeRemovedIsReported",
       {.executablePresent = false, .removeDownload = "remove /d/main.tmp: Is a directory"},
       kFound + kRestored + kDropped +
           Log{"print 删除临时文件失败: remove /d/main.tmp: Is a directory\n",
               "executable? /d/main", "md5 /d/main"} +
           kChecked + kEnded},
      // Without a readable service manager the restart's success decides.
      {"AnsweredExecutableWithUnreadableUnitIsFinished",
       {.digestInPlace = kNewDigest, .states = {}},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kWatched + Log{"record /d/version.conf [1.1]", "remove update /d/update-in-progress"}},
      {"AnsweredExecutableFailedAfterAnUnreadableStartGetsTheBackup",
       {.digestInPlace = kNewDigest, .states = {std::nullopt, kAutoRestart}},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 状态 activating/auto-restart，结果 "
               "signal\n"} +
           kBackToInstalled + kEnded},
  };
}

// A first install cut short, and what a download left.
std::vector<Case> downloadLeftCases() {
  return {
      // A first install cut short: no executable and no backup. What was
      // downloaded, whole or not, goes.
      {"NothingToRestoreStillRestartsTheService",
       {.executablePresent = false, .rollback = "备份文件不存在: /d/backup/main_1.0"},
       kFound + kNoBackup + Log{"md5 /d/main.tmp"} + kDropped + kEnded},
      // Without a backup a download with the answered digest is the new
      // executable: it is put in place, made executable and recorded.
      {"VerifiedDownloadWithoutBackupIsPromoted",
       {.executablePresent = false,
        .executableBit = false,
        .digestInPlace = kNewDigest,
        .digestOfDownload = kNewDigest,
        .rollback = "备份文件不存在: /d/backup/main_1.0"},
       kFound + kNoBackup + Log{"md5 /d/main.tmp", "promote /d/main.tmp /d/main"} + kDropped +
           Log{"executable? /d/main", "permiss", "md5 /d/main"} + kWatched +
           Log{"record /d/version.conf [1.1]", "remove update /d/update-in-progress"}},
      {"UnverifiedDownloadIsRemoved",
       {.executablePresent = false,
        .digestOfDownload = kOldDigest,
        .rollback = "备份文件不存在: /d/backup/main_1.0"},
       kFound + kNoBackup + Log{"md5 /d/main.tmp"} + kDropped + kEnded},
      // Nothing would promote it later: the record goes once the service runs.
      {"FailedPromotionIsReported",
       {.executablePresent = false,
        .digestOfDownload = kNewDigest,
        .rollback = "备份文件不存在: /d/backup/main_1.0",
        .promote = "重命名失败: rename /d/main.tmp /d/main: Is a directory"},
       kFound + kNoBackup +
           Log{"md5 /d/main.tmp", "promote /d/main.tmp /d/main",
               "print 替换正式文件失败: 重命名失败: rename /d/main.tmp /d/main: Is a directory\n"} +
           kDropped + kEnded},
      {"StatFailureTouchesOnlyTheDownload",
       {.stat = "stat /d/main: Not a directory"},
       kFound +
           Log{"stat /d/main", "print 检查文件 /d/main 时出错: stat /d/main: Not a directory\n"} +
           kDropped + kEnded},
  };
}

// Steps of the repair that fail.
std::vector<Case> failedStepCases() {
  return {
      // An executable the service cannot run is not installed: nothing recorded.
      {"FailedChmodRecordsNothing",
       {.executableBit = false,
        .digestInPlace = kNewDigest,
        .permiss = "执行命令出错: exit status 1，输出信息: "},
       kFound + Log{"stat /d/main"} + kDropped +
           Log{"executable? /d/main", "permiss",
               "print 设置可执行权限失败: 执行命令出错: exit status 1，输出信息: \n"} +
           kEnded},
      // An execute bit that cannot be told is given, as after a put-back.
      {"UnreadableExecuteBitIsGiven",
       {.executeBit = "stat /d/main: Input/output error"},
       kFound + Log{"stat /d/main"} + kDropped +
           Log{"executable? /d/main", "permiss", "md5 /d/main"} + kChecked + kEnded},
      // What is in place cannot be told: it is not taken for the release. The
      // installed version's backup goes back (and its version, recorded)...
      {"UnreadableDigestPutsTheBackupBack",
       {.recordedVersion = "1.1", .md5 = "read /d/main: Input/output error"},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kUntrusted +
           Log{"rollback /d/main /d/backup [1.0] 1700000000000000000 "
               "[main_1700000000000000000.tmp]",
               "executable? /d/main"} +
           kChecked + Log{"record /d/version.conf [1.0]"} + kEnded},
      // ... or without one, the service is watched on it, and nothing is recorded.
      {"UnreadableDigestWithoutBackupIsWatched",
       {.rollback = "备份文件不存在: /d/backup/main_1.0",
        .md5 = "read /d/main: Input/output error"},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kUntrusted + kBackupMissing + kChecked + kWatched +
           Log{"remove update /d/update-in-progress"}},
      {"UnreadableDigestWithoutBackupNotRunningKeepsTheRecord",
       {.rollback = "备份文件不存在: /d/backup/main_1.0",
        .md5 = "read /d/main: Input/output error",
        .states = {kRunning, kFailed}},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kUntrusted + kBackupMissing + kChecked + kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
               "exit-code\n"}},
      // The record stays for the next start to finish the job.
      {"FailedVersionRecordKeepsTheUpdateRecord",
       {.digestInPlace = kNewDigest,
        .writeVersion = "open /d/version.conf.tmp: No space left on device"},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kWatched +
           Log{"record /d/version.conf [1.1]",
               "print 写入版本号配置文件出错: open /d/version.conf.tmp: No space left on "
               "device\n"}},
      {"FailedRestartKeepsTheUpdateRecord",
       {.restart = "启动服务失败: exit status 5, 输出: Unit not found.\n"},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kChecked +
           Log{"restart",
               "print 启动 carstart.service 失败: 启动服务失败: exit status 5, 输出: Unit not "
               "found.\n\n"}},
      {"FailedRemovalIsReported",
       {.removeUpdate = "remove /d/update-in-progress: Read-only file system"},
       kFound + Log{"stat /d/main"} + kDropped + Log{"executable? /d/main", "md5 /d/main"} +
           kChecked + kEnded +
           Log{"print 删除更新记录出错: remove /d/update-in-progress: Read-only file system\n"}},
  };
}

// A record that cannot be read, patches left by a cut, and the line.
std::vector<Case> unreadableRecordCases() {
  return {
      // Something is in the record's place: the service is restarted, the rest
      // is left for an operator.
      {"UnreadableRecordOnlyRestarts",
       {.readUpdate = "read /d/update-in-progress: Is a directory"},
       {"read update /d/update-in-progress",
        "print 读取更新记录出错: read /d/update-in-progress: Is a directory\n", "stat /d/main",
        "remove /d/main.tmp", "restart"}},
      // ... unless no executable is in place: the backup named after the
      // recorded version (or any staging file) goes back first.
      {"UnreadableRecordAndNoExecutablePutsTheRecordedVersionBack",
       {.executablePresent = false,
        .executableBit = false,
        .recordedVersion = "0.9",
        .readUpdate = "read /d/update-in-progress: malformed line 1"},
       kUnreadable + Log{"stat /d/main", "read version /d/version.conf",
                         "rollback /d/main /d/backup [0.9] 0 []",
                         "print 文件 /d/main 不存在，已从备份恢复\n", "executable? /d/main",
                         "permiss", "remove /d/main.tmp", "restart"}},
      {"UnreadableRecordAndVersionRecordRestoreNothing",
       {.executablePresent = false,
        .readUpdate = "read /d/update-in-progress: malformed line 1",
        .readVersion = "read /d/version.conf: Is a directory"},
       kUnreadable + Log{"stat /d/main", "read version /d/version.conf",
                         "print 读取版本号配置文件出错: read /d/version.conf: Is a directory\n",
                         "remove /d/main.tmp", "restart"}},
      // With patch updates a cut may leave a patch too: it goes wherever a
      // download left by a cut may go, before anything else is looked at.
      {.name = "APatchLeftByACutGoes",
       .device = {.executablePresent = false},
       .expected = kFound + Log{"remove /d/main.patch"} + kRestored + kDropped +
                   Log{"executable? /d/main", "md5 /d/main"} + kChecked + kEnded,
       .patches = PatchUpdates::kOn},
      {.name = "APatchThatCannotBeRemovedIsReported",
       .device = {.removePatch = "unlink /d/main.patch: Is a directory"},
       .expected =
           kFound +
           Log{"remove /d/main.patch",
               "print 删除临时文件失败: unlink /d/main.patch: Is a directory\n", "stat /d/main"} +
           kDropped + Log{"executable? /d/main", "md5 /d/main"} + kChecked + kEnded,
       .patches = PatchUpdates::kOn},
      {.name = "APatchBesideAnUnreadableRecordGoes",
       .device = {.readUpdate = "read /d/update-in-progress: malformed line 1"},
       .expected = kUnreadable +
                   Log{"remove /d/main.patch", "stat /d/main", "remove /d/main.tmp", "restart"},
       .patches = PatchUpdates::kOn},
      {.name = "NoRecordRemovesThePatchLeftBehind",
       .device = {.updateRecord = std::nullopt},
       .expected = {"read update /d/update-in-progress", "remove /d/main.tmp",
                    "remove /d/main.patch"},
       .patches = PatchUpdates::kOn},
      // The line names the versions on one line, whatever bytes they hold.
      {"VersionsAreShownOnOneLine",
       {.updateRecord =
            UpdateRecord{.installed = "1.0\n", .answered = "1.1\x1b[2J\\", .md5 = kNewDigest}},
       {"read update /d/update-in-progress",
        "print 检测到未完成的更新（已安装版本: 1.0\\x0a，目标版本: 1.1\\x1b[2J\\\\），正在恢复\n",
        "stat /d/main", "remove /d/main.tmp", "executable? /d/main", "md5 /d/main",
        "read version /d/version.conf", "restart", "remove update /d/update-in-progress"}},
  };
}

// One table in several functions: the compiler takes far longer over one
// function that builds them all.
std::vector<Case> cases() {
  std::vector<Case> all;
  for (std::vector<Case> group :
       {withoutRecordCases(), backupCases(), healthWindowCases(), downloadLeftCases(),
        failedStepCases(), unreadableRecordCases()}) {
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Devices, InterruptedUpdateTest, ::testing::ValuesIn(cases()),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ota
