#include "agent/update_procedure.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/call_log.h"
#include "support/fake_device.h"
#include "support/fake_locks.h"
#include "support/unit_states.h"

namespace ota {
namespace {

using testing::CallLog;
using testing::DeviceSetup;
using testing::FakeDevice;
using testing::FakeLocks;
using testing::kAutoRestart;
using testing::kFailed;
using testing::kRunning;
using testing::kRunningAgain;
using testing::kStopped;
using testing::LockLook;
using testing::LoggingClock;
using testing::LoggingConsole;
using Log = std::vector<std::string>;

constexpr const char* kDigest = testing::kNewDigest;
constexpr const char* kUrl = "http://127.0.0.1:9/main-1.1";
constexpr std::int64_t kNow = 1'700'000'000'123'456'789;

Log operator+(Log head, const Log& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// First a look at whether the executable in place is already the answered one.
// The record of the update under way is written before anything is touched,
// naming the backup's staging file, and removed once the service runs again
// after the update.
const Log kUnderWay = {"md5 /d/main",
                       "write update /d/update-in-progress [1.0] [1.1] "
                       "[5d41402abc4b2a76b9719d911017c592] 1700000000123456789 "
                       "main_1700000000123456789.tmp"};
const Log kEnded = {"remove update /d/update-in-progress"};
// log with the record written for another answered digest.
Log answeredDigest(const std::string& md5, Log log) {
  log[1] = "write update /d/update-in-progress [1.0] [1.1] [" + md5 +
           "] 1700000000123456789 main_1700000000123456789.tmp";
  return log;
}
const Log kBackedUp =
    kUnderWay +
    Log{"stop", "stat /d/main", "backup /d/main /d/backup [1.0] main_1700000000123456789.tmp"};
const Log kDownloaded =
    kBackedUp + Log{"download http://127.0.0.1:9/main-1.1 /d/main.tmp", "print 下载成功\n"};
const Log kVerified = kDownloaded + Log{"print MD5 检验通过\n", "promote /d/main.tmp /d/main"};
// The restarted unit is read right after the restart and at the end of the
// health window, the wait before the reboot.
const Log kWatched = {"permiss", "sleep 2", "restart", "state?", "sleep 3", "state?"};
// The version is recorded only once the service runs on the new executable.
const Log kAfterPromotion = kWatched + Log{"record /d/version.conf [1.1]"} + kEnded;
const Log kReboot = {"print 准备重启系统...\n", "reboot"};
const Log kRolledBack =
    Log{"rollback /d/main /d/backup [1.0] 1700000000123456789 [main_1700000000123456789.tmp]",
        "executable? /d/main", "restart"} +
    kEnded;
const Log kDiscarded = Log{"remove /d/main.tmp"} + kRolledBack;
// The answered executable is already in place, runnable: the shortcut. The
// service is watched on it through the health window, without a restart.
const Log kInPlace = {"md5 /d/main", "executable? /d/main"};
const Log kWatchedInPlace = {"state?", "sleep 3", "state?"};

struct UpdateCase {
  const char* name;
  DeviceSetup setup;
  Log expected;
  NextWait wait;
  std::string lastVersion = "1.0";
  std::string expectedDigest = kDigest;
  // How far the clock steps back after its first reading.
  std::int64_t clockStepsBack = 0;
  UpdateOrder order = UpdateOrder::kStopThenDownload;
  // The looks at the inhibitor locks, in a build that honours them.
  std::optional<std::vector<LockLook>> looks = std::nullopt;
  // The log entry (a prefix of it) at which a SIGTERM asks the agent to stop.
  const char* stopAt = nullptr;
};

// Names the row in failure reports instead of dumping its bytes.
void PrintTo(const UpdateCase& row, std::ostream* os) { *os << row.name; }

// The update's record and the stop.
std::vector<UpdateCase> recordAndStopCases() {
  return {
      {"Succeeds", {}, kVerified + kAfterPromotion + kReboot, NextWait::kLong},
      {"UpdateRecordCannotBeWrittenTouchesNothing",
       {.writeUpdate = "rename /d/update-in-progress.tmp /d/update-in-progress: Is a directory"},
       kUnderWay + Log{"print 写入更新记录出错，未开始更新: rename /d/update-in-progress.tmp "
                       "/d/update-in-progress: Is a directory\n"},
       NextWait::kShort},
      // Counted like any failed attempt: a stop that keeps failing is held off.
      // The unit still runs: it is left as it is.
      {"StopFailsAndTouchesNothing",
       {.stop = "exit status 1"},
       kUnderWay + Log{"stop", "print 停止 carstart.service 失败: exit status 1\n", "state?"} +
           kEnded,
       NextWait::kBackOff},
      // The unit went down all the same (a sudo killed from outside, a systemctl
      // that failed after the unit stopped): it is restarted.
      {"StopFailsWithTheUnitDownRestartsIt",
       {.stop = "signal: killed", .states = {kStopped}},
       kUnderWay +
           Log{"stop", "print 停止 carstart.service 失败: signal: killed\n", "state?", "restart"} +
           kEnded,
       NextWait::kBackOff},
      {"StopFailsWithTheUnitDownWhoseRestartFailsKeepsTheRecord",
       {.stop = "signal: killed", .restart = "exit status 1", .states = {kFailed}},
       kUnderWay + Log{"stop", "print 停止 carstart.service 失败: signal: killed\n", "state?",
                       "restart", "print 启动 carstart.service 失败: exit status 1\n"},
       NextWait::kBackOff},
      // Without the unit's state (no bus) it is left as it is.
      {"StopFailsWithTheStateUnreadableTouchesNothing",
       {.stop = "exit status 1", .states = {}},
       kUnderWay + Log{"stop", "print 停止 carstart.service 失败: exit status 1\n", "state?"} +
           kEnded,
       NextWait::kBackOff},
      // The stop job goes on after its command was ended: the service is restarted.
      {"StopEndedAtItsBoundRestartsTheService",
       {.stop = "停止服务失败: no end within 120 s: ended by SIGTERM, 输出: ",
        .stopTimedOut = true},
       kUnderWay +
           Log{"stop",
               "print 停止 carstart.service 失败: 停止服务失败: no end within 120 s: ended by "
               "SIGTERM, 输出: \n",
               "restart"} +
           kEnded,
       NextWait::kBackOff},
      {"StopEndedAtItsBoundWhoseRestartFailsKeepsTheRecord",
       {.stop = "停止服务失败: no end within 120 s: ended by SIGTERM, 输出: ",
        .stopTimedOut = true,
        .restart = "exit status 1"},
       kUnderWay + Log{"stop",
                       "print 停止 carstart.service 失败: 停止服务失败: no end within 120 s: ended "
                       "by SIGTERM, 输出: \n",
                       "restart", "print 启动 carstart.service 失败: exit status 1\n"},
       NextWait::kBackOff},
  };
}

// The answered executable already in place: the shortcut.
std::vector<UpdateCase> inPlaceCases() {
  return {
      // An earlier attempt installed it but could not record its version: its
      // backup must not be replaced by the new executable.
      // It is recorded only once the service was seen running on it through the
      // health window.
      {"AnsweredExecutableInPlaceIsOnlyRecorded",
       {.digestInPlace = kDigest},
       kInPlace + kWatchedInPlace +
           Log{"record /d/version.conf [1.1]", "print 文件 /d/main 已是目标版本，已写入版本号\n"},
       NextWait::kUpdated},
      {"AnsweredExecutableInPlaceWhoseVersionCannotBeRecordedBacksOff",
       {.digestInPlace = kDigest,
        .writeVersion = "rename /d/version.conf.tmp /d/version.conf: Is a directory"},
       kInPlace + kWatchedInPlace +
           Log{"record /d/version.conf [1.1]",
               "print 写入版本号配置文件出错: rename /d/version.conf.tmp /d/version.conf: Is a "
               "directory\n"},
       NextWait::kBackOff},
      // A service that is not active is restarted first.
      {"AnsweredExecutableInPlaceNotActiveIsRestartedFirst",
       {.digestInPlace = kDigest, .states = {kStopped, kRunning, kRunning}},
       kInPlace + Log{"state?", "restart", "state?", "sleep 3", "state?",
                      "record /d/version.conf [1.1]",
                      "print 文件 /d/main 已是目标版本，已写入版本号\n"},
       NextWait::kUpdated},
      // Without the unit's state the window's end decides alone, as after a restart.
      {"AnsweredExecutableInPlaceWithUnreadableUnitIsRecorded",
       {.digestInPlace = kDigest, .states = {}},
       kInPlace + kWatchedInPlace +
           Log{"record /d/version.conf [1.1]", "print 文件 /d/main 已是目标版本，已写入版本号\n"},
       NextWait::kUpdated},
      // One the service does not run on is rolled back as after an update.
      {"AnsweredExecutableInPlaceThatDoesNotRunIsRolledBack",
       {.digestInPlace = kDigest, .states = {kRunning, kFailed}},
       kInPlace + kWatchedInPlace +
           Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
               "exit-code\n",
               "rollback /d/main /d/backup [1.0] 1700000000123456789 "
               "[main_1700000000123456789.tmp]",
               "executable? /d/main", "restart"},
       NextWait::kBackOff},
      {"AnsweredExecutableInPlaceWhoseRestartFailsIsRolledBack",
       {.digestInPlace = kDigest,
        .rollback = "备份文件不存在: /d/backup/main_1.0",
        .restarts = {"exit status 1"},
        .states = {kFailed}},
       kInPlace + Log{"state?", "restart", "print 启动 carstart.service 失败: exit status 1\n",
                      "rollback /d/main /d/backup [1.0] 1700000000123456789 "
                      "[main_1700000000123456789.tmp]",
                      "print 回滚备份失败: 备份文件不存在: /d/backup/main_1.0\n", "restart"},
       NextWait::kBackOff},
      // One the service cannot run is not installed: the update runs.
      {"AnsweredDigestInPlaceWithoutExecuteBitIsUpdated",
       {.executableBit = false, .digestInPlace = kDigest},
       Log{"md5 /d/main", "executable? /d/main"} + Log(kVerified.begin() + 1, kVerified.end()) +
           kAfterPromotion + kReboot,
       NextWait::kLong},
  };
}

// The backup.
std::vector<UpdateCase> backupCases() {
  return {
      // The staging file's name comes from the record, whatever the clock does
      // between the record and the backup.
      {"ClockStepsBackBeforeTheBackup",
       {.download = "connect: Connection refused"},
       kBackedUp +
           Log{"download http://127.0.0.1:9/main-1.1 /d/main.tmp",
               "print 下载文件失败: connect: Connection refused\n", "remove /d/main.tmp"} +
           kRolledBack,
       NextWait::kBackOff,
       "1.0",
       kDigest,
       10'000'000'000},
      {"StatFails",
       {.stat = "stat /d/main: Not a directory"},
       kUnderWay +
           Log{"stop", "stat /d/main",
               "print 检查文件 /d/main 时出错: stat /d/main: Not a directory\n", "restart"} +
           kEnded,
       NextWait::kBackOff},
      {"BackupFails",
       {.backup = "backup directory is not writable: x"},
       kBackedUp +
           Log{"print 备份当前版本文件失败: backup directory is not writable: x\n", "stat /d/main",
               "restart"} +
           kEnded,
       NextWait::kBackOff},
      {"NoExecutableSkipsTheBackup",
       {.executablePresent = false},
       kUnderWay +
           Log{"stop", "stat /d/main", "print 文件 /d/main 不存在，跳过备份\n",
               "download http://127.0.0.1:9/main-1.1 /d/main.tmp", "print 下载成功\n",
               "print MD5 检验通过\n", "promote /d/main.tmp /d/main"} +
           kAfterPromotion + kReboot,
       NextWait::kLong},
  };
}

// The download and its digest.
std::vector<UpdateCase> downloadCases() {
  return {
      {"DownloadFailsAndRollsBack",
       {.download = "下载文件失败，状态码: 404"},
       kBackedUp +
           Log{"download http://127.0.0.1:9/main-1.1 /d/main.tmp",
               "print 下载文件失败: 下载文件失败，状态码: 404\n"} +
           kDiscarded,
       NextWait::kBackOff},
      // A download that ran out of time keeps its part for the next attempt,
      // which goes on from it: it is not removed; the rest is a failed download.
      {"DownloadOutOfTimeKeepsItsPartAndRollsBack",
       {.download = "下载超过总时限 900 秒，已下载的 50 字节留待下次续传",
        .downloadKeepsPart = true},
       kBackedUp +
           Log{"download http://127.0.0.1:9/main-1.1 /d/main.tmp",
               "print 下载文件失败: 下载超过总时限 900 秒，已下载的 50 字节留待下次续传\n"} +
           kRolledBack,
       NextWait::kBackOff},
      {"DigestFailsDiscardsAndRollsBack",
       {.downloadDigest = "md5 /d/main.tmp: cannot start the digest"},
       kDownloaded + Log{"print 计算文件 MD5 值失败: md5 /d/main.tmp: cannot start the digest\n"} +
           kDiscarded,
       NextWait::kBackOff},
      {"DigestDiffersWaitsLong",
       {.downloadedDigest = "d41d8cd98f00b204e9800998ecf8427e"},
       kDownloaded +
           Log{"print MD5 检验失败，期望的 MD5 值: 5d41402abc4b2a76b9719d911017c592，实际的 MD5 "
               "值: "
               "d41d8cd98f00b204e9800998ecf8427e\n"} +
           kDiscarded,
       NextWait::kLong},
      {"UpperCaseDigestNeverMatches",
       {},
       answeredDigest(
           "5D41402ABC4B2A76B9719D911017C592",
           kDownloaded +
               Log{"print MD5 检验失败，期望的 MD5 值: 5D41402ABC4B2A76B9719D911017C592，"
                   "实际的 MD5 值: 5d41402abc4b2a76b9719d911017c592\n"} +
               kDiscarded),
       NextWait::kLong,
       "1.0",
       "5D41402ABC4B2A76B9719D911017C592"},
      {"EmptyDigestNeverMatches",
       {},
       answeredDigest("", kDownloaded +
                              Log{"print MD5 检验失败，期望的 MD5 值: ，实际的 MD5 值: "
                                  "5d41402abc4b2a76b9719d911017c592\n"} +
                              kDiscarded),
       NextWait::kLong,
       "1.0",
       ""},
      {"DiscardFailureIsReportedAndRollBackGoesOn",
       {.downloadedDigest = "d41d8cd98f00b204e9800998ecf8427e",
        .removeDownload = "remove /d/main.tmp: Is a directory"},
       kDownloaded +
           Log{"print MD5 检验失败，期望的 MD5 值: 5d41402abc4b2a76b9719d911017c592，实际的 MD5 "
               "值: "
               "d41d8cd98f00b204e9800998ecf8427e\n",
               "remove /d/main.tmp",
               "print 删除临时文件失败: remove /d/main.tmp: Is a directory\n"} +
           kRolledBack,
       NextWait::kLong},
      // The service did not come back: the record stays, so the next start
      // restarts it.
      {"RollBackAndRestartFailuresAreReported",
       {.download = "connect: Connection refused",
        .rollback = "rename /d/backup/main_1.0 /d/main: No such file or directory",
        .restart = "exit status 5"},
       kBackedUp + Log{"download http://127.0.0.1:9/main-1.1 /d/main.tmp",
                       "print 下载文件失败: connect: Connection refused\n", "remove /d/main.tmp",
                       "rollback /d/main /d/backup [1.0] 1700000000123456789 "
                       "[main_1700000000123456789.tmp]",
                       "print 回滚备份失败: rename /d/backup/main_1.0 /d/main: No such file or "
                       "directory\n",
                       "restart", "print 启动 carstart.service 失败: exit status 5\n"},
       NextWait::kBackOff},
      // With no version record the backup and the roll-back both use the empty version.
      {"NoRecordedVersionNamesBackupAndRollBackAlike",
       {.download = "unsupported protocol"},
       {"md5 /d/main",
        "write update /d/update-in-progress [] [1.1] [5d41402abc4b2a76b9719d911017c592] "
        "1700000000123456789 main_1700000000123456789.tmp",
        "stop", "stat /d/main", "backup /d/main /d/backup [] main_1700000000123456789.tmp",
        "download http://127.0.0.1:9/main-1.1 /d/main.tmp",
        "print 下载文件失败: unsupported protocol\n", "remove /d/main.tmp",
        "rollback /d/main /d/backup [] 1700000000123456789 [main_1700000000123456789.tmp]",
        "executable? /d/main", "restart", "remove update /d/update-in-progress"},
       NextWait::kBackOff,
       ""},
      {"NoExecutableNoBackupDownloadFails",
       {.executablePresent = false,
        .download = "unsupported protocol",
        .rollback = "备份文件不存在: /d/backup/main_1.0"},
       kUnderWay +
           Log{"stop", "stat /d/main", "print 文件 /d/main 不存在，跳过备份\n",
               "download http://127.0.0.1:9/main-1.1 /d/main.tmp",
               "print 下载文件失败: unsupported protocol\n", "remove /d/main.tmp",
               "rollback /d/main /d/backup [1.0] 1700000000123456789 "
               "[main_1700000000123456789.tmp]",
               "print 回滚备份失败: 备份文件不存在: /d/backup/main_1.0\n", "restart"} +
           kEnded,
       NextWait::kBackOff},
  };
}

// The promotion, the version record and the reboot.
std::vector<UpdateCase> installCases() {
  return {
      // Nothing to take a release the service does not run on back to: it stays
      // in place, and so does the record, so that no later start or cycle takes
      // it for installed.
      {"NoBackupOfAReleaseTheServiceDoesNotRunOnKeepsTheRecord",
       {.executablePresent = false,
        .rollback = "备份文件不存在: /d/backup/main_1.0",
        .states = {kRunning, kFailed}},
       kUnderWay +
           Log{"stop", "stat /d/main", "print 文件 /d/main 不存在，跳过备份\n",
               "download http://127.0.0.1:9/main-1.1 /d/main.tmp", "print 下载成功\n",
               "print MD5 检验通过\n", "promote /d/main.tmp /d/main"} +
           kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
               "exit-code\n",
               "rollback /d/main /d/backup [1.0] 1700000000123456789 "
               "[main_1700000000123456789.tmp]",
               "print 回滚备份失败: 备份文件不存在: /d/backup/main_1.0\n", "restart"},
       NextWait::kBackOff},
      {"PromotionFailsRecordsNothingAndRollsBack",
       {.promote = "重命名失败: rename /d/main.tmp /d/main: Is a directory"},
       kVerified +
           Log{"print 替换正式文件失败: 重命名失败: rename /d/main.tmp /d/main: Is a "
               "directory\n"} +
           kDiscarded,
       NextWait::kBackOff},
      // No reboot: the device would take the same update after it, and reboot
      // again. The update's record stays, so the next start records the version.
      {"RecordWriteFailsAndNothingReboots",
       {.writeVersion = "open /d/version.conf: No such file or directory"},
       kVerified + kWatched +
           Log{"record /d/version.conf [1.1]",
               "print 写入版本号配置文件出错: open /d/version.conf: No such file or directory\n"},
       NextWait::kBackOff},
      {"UpdateRecordRemovalFailsAndGoesOn",
       {.removeUpdate = "remove /d/update-in-progress: Is a directory"},
       kVerified + kWatched + Log{"record /d/version.conf [1.1]"} + kEnded +
           Log{"print 删除更新记录出错: remove /d/update-in-progress: Is a directory\n"} + kReboot,
       NextWait::kLong},
      // A new executable the service cannot run is no update: the old one goes
      // back, nothing is recorded and the next cycle tries again.
      {"PermissFailsRecordsNothingAndRollsBack",
       {.permiss = "执行命令出错: exit status 1，输出信息: denied"},
       kVerified +
           Log{"permiss",
               "print 设置可执行权限失败: 执行命令出错: exit status 1，输出信息: denied\n"} +
           kRolledBack,
       NextWait::kBackOff},
  };
}

// The restart on the new executable and the health window.
std::vector<UpdateCase> healthWindowCases() {
  return {
      // A release the service does not run on is not kept: the old executable
      // goes back, nothing is recorded, no reboot, and the back-off counts it.
      {"RestartOnTheNewExecutableFailsAndRollsBack",
       {.restarts = {"启动服务失败: exit status 1, 输出: Job failed.\n"}},
       kVerified +
           Log{"permiss", "sleep 2", "restart",
               "print 启动 carstart.service 失败: 启动服务失败: exit status 1, 输出: Job "
               "failed.\n\n"} +
           kRolledBack,
       NextWait::kBackOff},
      {"UnitFailedWithinTheWindowRollsBack",
       {.states = {kRunning, kFailed}},
       kVerified + kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
               "exit-code\n"} +
           kRolledBack,
       NextWait::kBackOff},
      {"UnitRestartedWithinTheWindowRollsBack",
       {.states = {kRunning, kRunningAgain}},
       kVerified + kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 期间被重新启动，状态 "
               "active/running，"
               "结果 success\n"} +
           kRolledBack,
       NextWait::kBackOff},
      {"UnitRestartingAtTheEndOfTheWindowRollsBack",
       {.states = {kRunning, kAutoRestart}},
       kVerified + kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 期间被重新启动，状态 "
               "activating/auto-restart，结果 signal\n"} +
           kRolledBack,
       NextWait::kBackOff},
      // The roll-back's own restart fails too: the record stays for the next start.
      {"RollBackAfterAFailedUnitCannotRestart",
       {.restarts = {std::nullopt, "exit status 5"}, .states = {kRunning, kFailed}},
       kVerified + kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
               "exit-code\n",
               "rollback /d/main /d/backup [1.0] 1700000000123456789 "
               "[main_1700000000123456789.tmp]",
               "executable? /d/main", "restart",
               "print 启动 carstart.service 失败: exit status 5\n"},
       NextWait::kBackOff},
      // Without a readable service manager (no systemd, no bus broker) nothing is
      // printed: the restart's own success decides, as does the wait.
      {"UnreadableUnitLeavesItToTheRestart",
       {.states = {}},
       kVerified + kAfterPromotion + kReboot,
       NextWait::kLong},
      // A read that failed once right after the restart: the end state decides.
      {"UnitFailedAtTheEndAfterAnUnreadableStartRollsBack",
       {.states = {std::nullopt, kFailed}},
       kVerified + kWatched +
           Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
               "exit-code\n"} +
           kRolledBack,
       NextWait::kBackOff},
      {"UnitActiveAtTheEndAfterAnUnreadableStartIsKept",
       {.states = {std::nullopt, kRunningAgain}},
       kVerified + kAfterPromotion + kReboot,
       NextWait::kLong},
      {"UnitUnreadableAtTheEndLeavesItToTheRestart",
       {.states = {kRunning, std::nullopt}},
       kVerified + kAfterPromotion + kReboot,
       NextWait::kLong},
      {"RebootFails",
       {.reboot = "执行重启失败: exit status 1, 输出: "},
       kVerified + kAfterPromotion + kReboot +
           Log{"print 执行重启命令失败: 执行重启失败: exit status 1, 输出: \n"},
       NextWait::kUpdated},
  };
}

// What the roll-back puts back.
std::vector<UpdateCase> putBackCases() {
  return {
      // A backup made by copying, or a download promoted just before the agent was
      // killed, comes back without the execute bit.
      {"PutBackExecutableWithoutExecuteBitIsMadeExecutable",
       {.executableBit = false, .download = "connect: Connection refused"},
       kBackedUp +
           Log{"download http://127.0.0.1:9/main-1.1 /d/main.tmp",
               "print 下载文件失败: connect: Connection refused\n", "remove /d/main.tmp",
               "rollback /d/main /d/backup [1.0] 1700000000123456789 "
               "[main_1700000000123456789.tmp]",
               "executable? /d/main", "permiss", "restart"} +
           kEnded,
       NextWait::kBackOff},
      // The backup's last rename failed with the executable already moved away.
      {"BackupFailingAfterMovingTheExecutablePutsItBack",
       {.presentAfterFailedBackup = false,
        .backup = "failed to rename backup file: rename a b: File name too long"},
       kBackedUp +
           Log{"print 备份当前版本文件失败: failed to rename backup file: rename a b: File name "
               "too long\n",
               "stat /d/main"} +
           kRolledBack,
       NextWait::kBackOff},
  };
}

// One table in several functions: the compiler takes far longer over one
// function that builds them all.
std::vector<UpdateCase> updateCases() {
  std::vector<UpdateCase> all;
  for (std::vector<UpdateCase> group :
       {recordAndStopCases(), inPlaceCases(), backupCases(), downloadCases(), installCases(),
        healthWindowCases(), putBackCases()}) {
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

// Reads kNow first and then, every time after, step earlier (an NTP step back).
class SteppingClock : public LoggingClock {
 public:
  SteppingClock(CallLog& log, std::int64_t now, std::int64_t step, const StopRequest* stop)
      : LoggingClock(log, now, stop), step_(step) {}
  std::int64_t nowNanos() override { return LoggingClock::nowNanos() - (read_++ ? step_ : 0); }

 private:
  std::int64_t step_;
  int read_ = 0;
};

class UpdateOutcome : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateOutcome, RunsTheStepsInOrderAndPicksTheWait) {
  const UpdateCase& c = GetParam();
  CallLog log;
  LoggingConsole console(log);
  StopRequest stop;
  SteppingClock clock(log, kNow, c.clockStepsBack, &stop);
  FakeDevice device(log, c.setup);
  FakeLocks locks(log, c.looks.value_or(std::vector<LockLook>{}));
  if (c.stopAt != nullptr) testing::requestStopAt(log, stop, c.stopAt);
  UpdateProcedure procedure(device, device, console, clock, c.order, {}, c.looks ? &locks : nullptr,
                            &stop);

  ResponseData answer;
  answer.Data.Version = "1.1";
  answer.Data.URL = kUrl;
  answer.Data.MD5 = c.expectedDigest;

  NextWait wait = procedure.run(c.lastVersion, answer);

  EXPECT_EQ(log.entries(), c.expected);
  EXPECT_EQ(wait, c.wait);
  // A download is given the answer's digest: it fetches again a package spliced from two files.
  for (const std::string& given : device.askedDigests()) EXPECT_EQ(given, c.expectedDigest);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UpdateOutcome, ::testing::ValuesIn(updateCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// Downloading before the stop: the package is fetched and verified while the
// service runs, and only a verified one is recorded, stops the service and is
// installed. A failure before the stop runs no command and leaves no download.
const Log kFetched = {"md5 /d/main", "download http://127.0.0.1:9/main-1.1 /d/main.tmp",
                      "print 下载成功\n"};
const Log kFetchedVerified = kFetched + Log{"print MD5 检验通过\n"};
const Log kVerifiedUnderWay = kFetchedVerified + Log{kUnderWay[1]};
const Log kVerifiedBackedUp =
    kVerifiedUnderWay +
    Log{"stop", "stat /d/main", "backup /d/main /d/backup [1.0] main_1700000000123456789.tmp"};
const Log kDiscardedEarly = {"remove /d/main.tmp"};
constexpr UpdateOrder kDownloadFirst = UpdateOrder::kDownloadThenStop;

std::vector<UpdateCase> downloadFirstCases() {
  return {
      {.name = "Succeeds",
       .setup = {},
       .expected =
           kVerifiedBackedUp + Log{"promote /d/main.tmp /d/main"} + kAfterPromotion + kReboot,
       .wait = NextWait::kLong,
       .order = kDownloadFirst},
      {.name = "NoExecutableSkipsTheBackup",
       .setup = {.executablePresent = false},
       .expected = kVerifiedUnderWay +
                   Log{"stop", "stat /d/main", "print 文件 /d/main 不存在，跳过备份\n",
                       "promote /d/main.tmp /d/main"} +
                   kAfterPromotion + kReboot,
       .wait = NextWait::kLong,
       .order = kDownloadFirst},
      {.name = "DownloadFailsRunsNoCommand",
       .setup = {.download = "下载文件失败，状态码: 404"},
       .expected = Log{"md5 /d/main", "download http://127.0.0.1:9/main-1.1 /d/main.tmp",
                       "print 下载文件失败: 下载文件失败，状态码: 404\n"} +
                   kDiscardedEarly,
       .wait = NextWait::kBackOff,
       .order = kDownloadFirst},
      {.name = "DigestFailsRunsNoCommand",
       .setup = {.downloadDigest = "md5 /d/main.tmp: cannot start the digest"},
       .expected = kFetched +
                   Log{"print 计算文件 MD5 值失败: md5 /d/main.tmp: cannot start the digest\n"} +
                   kDiscardedEarly,
       .wait = NextWait::kBackOff,
       .order = kDownloadFirst},
      {.name = "DigestDiffersRunsNoCommandAndWaitsLong",
       .setup = {.downloadedDigest = "d41d8cd98f00b204e9800998ecf8427e"},
       .expected =
           kFetched +
           Log{"print MD5 检验失败，期望的 MD5 值: 5d41402abc4b2a76b9719d911017c592，实际的 MD5 "
               "值: d41d8cd98f00b204e9800998ecf8427e\n"} +
           kDiscardedEarly,
       .wait = NextWait::kLong,
       .order = kDownloadFirst},
      // A whole download each cycle for a record that keeps failing: held off.
      {.name = "UpdateRecordCannotBeWrittenDiscardsTheDownload",
       .setup = {.writeUpdate = "rename /d/update-in-progress.tmp /d/update-in-progress: Is a "
                                "directory"},
       .expected = kVerifiedUnderWay +
                   Log{"print 写入更新记录出错，未开始更新: rename /d/update-in-progress.tmp "
                       "/d/update-in-progress: Is a directory\n"} +
                   kDiscardedEarly,
       .wait = NextWait::kBackOff,
       .order = kDownloadFirst},
      {.name = "StopFailsDiscardsTheDownload",
       .setup = {.stop = "exit status 1"},
       .expected = kVerifiedUnderWay +
                   Log{"stop", "print 停止 carstart.service 失败: exit status 1\n"} +
                   kDiscardedEarly + Log{"state?"} + kEnded,
       .wait = NextWait::kBackOff,
       .order = kDownloadFirst},
      {.name = "StatFailsDiscardsTheDownloadAndRestarts",
       .setup = {.stat = "stat /d/main: Not a directory"},
       .expected = kVerifiedUnderWay +
                   Log{"stop", "stat /d/main",
                       "print 检查文件 /d/main 时出错: stat /d/main: Not a directory\n"} +
                   kDiscardedEarly + Log{"restart"} + kEnded,
       .wait = NextWait::kBackOff,
       .order = kDownloadFirst},
      {.name = "BackupFailsDiscardsTheDownloadAndRestarts",
       .setup = {.backup = "backup directory is not writable: x"},
       .expected = kVerifiedBackedUp +
                   Log{"print 备份当前版本文件失败: backup directory is not writable: x\n",
                       "stat /d/main"} +
                   kDiscardedEarly + Log{"restart"} + kEnded,
       .wait = NextWait::kBackOff,
       .order = kDownloadFirst},
      // After the stop the rest of the update is the same in either order.
      {.name = "PromotionFailsRollsBack",
       .setup = {.promote = "重命名失败: rename /d/main.tmp /d/main: Is a directory"},
       .expected = kVerifiedBackedUp +
                   Log{"promote /d/main.tmp /d/main",
                       "print 替换正式文件失败: 重命名失败: rename /d/main.tmp /d/main: Is a "
                       "directory\n"} +
                   kDiscarded,
       .wait = NextWait::kBackOff,
       .order = kDownloadFirst},
      {.name = "UnitFailedWithinTheWindowRollsBack",
       .setup = {.states = {kRunning, kFailed}},
       .expected = kVerifiedBackedUp + Log{"promote /d/main.tmp /d/main"} + kWatched +
                   Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
                       "exit-code\n"} +
                   kRolledBack,
       .wait = NextWait::kBackOff,
       .order = kDownloadFirst},
      {.name = "AnsweredExecutableInPlaceIsOnlyRecorded",
       .setup = {.digestInPlace = kDigest},
       .expected =
           kInPlace + kWatchedInPlace +
           Log{"record /d/version.conf [1.1]", "print 文件 /d/main 已是目标版本，已写入版本号\n"},
       .wait = NextWait::kUpdated,
       .order = kDownloadFirst},
  };
}

INSTANTIATE_TEST_SUITE_P(DownloadFirst, UpdateOutcome, ::testing::ValuesIn(downloadFirstCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// With patch updates, an answer that offers a patch for the executable the
// device runs has its package made from the patch: after the backup (against
// the backup) or, downloading first, before the record (against the
// executable in place). Any failure of the patch prints one line and falls
// back, in the same attempt, to the whole package, whose own outcome decides.
constexpr const char* kPatchUrl = "http://127.0.0.1:9/patches/1.0.zst";
constexpr const char* kOtherDigest = "ffffffffffffffffffffffffffffffff";
const std::string kFallBack = "print 增量更新失败，改为下载完整文件: ";

// The patch against the backup, fetched, applied and removed.
Log patched(const std::string& base) {
  return {"md5 " + base, "download http://127.0.0.1:9/patches/1.0.zst /d/main.patch",
          "apply /d/main.patch " + base + " /d/main.tmp", "remove /d/main.patch"};
}
const Log kPatchedBackup = patched("/d/backup/main_1.0");
const Log kMadeAndVerified = {"print 下载成功\n", "print MD5 检验通过\n"};
const Log kWholeDownload = {"download http://127.0.0.1:9/main-1.1 /d/main.tmp", "print 下载成功\n",
                            "print MD5 检验通过\n"};
const Log kInstalled = Log{"promote /d/main.tmp /d/main"} + kAfterPromotion + kReboot;

struct PatchCase {
  const char* name;
  DeviceSetup setup;
  Log expected;
  NextWait wait;
  UpdateOrder order = UpdateOrder::kStopThenDownload;
  PatchUpdates patches = PatchUpdates::kOn;
  std::string patch = kPatchUrl;
  std::string patchFrom = testing::kOldDigest;
  // The log entry (a prefix of it) at which a SIGTERM asks the agent to stop.
  const char* stopAt = nullptr;
};

void PrintTo(const PatchCase& row, std::ostream* os) { *os << row.name; }

std::vector<PatchCase> patchCases() {
  return {
      {.name = "MakesThePackageFromThePatchAgainstTheBackup",
       .setup = {},
       .expected = kBackedUp + kPatchedBackup + kMadeAndVerified + kInstalled,
       .wait = NextWait::kLong},
      {.name = "DownloadingFirstAgainstTheExecutableInPlace",
       .setup = {},
       .expected = Log{"md5 /d/main"} + patched("/d/main") + kMadeAndVerified +
                   Log{kUnderWay[1], "stop", "stat /d/main",
                       "backup /d/main /d/backup [1.0] main_1700000000123456789.tmp"} +
                   kInstalled,
       .wait = NextWait::kLong,
       .order = kDownloadFirst},
      {.name = "OffTheAnswersPatchIsNotRead",
       .setup = {},
       .expected = kVerified + kAfterPromotion + kReboot,
       .wait = NextWait::kLong,
       .patches = PatchUpdates::kOff},
      {.name = "NoPatchFromNoPatch",
       .setup = {},
       .expected = kVerified + kAfterPromotion + kReboot,
       .wait = NextWait::kLong,
       .patchFrom = ""},
      {.name = "NoPatchAddressNoPatch",
       .setup = {},
       .expected = kVerified + kAfterPromotion + kReboot,
       .wait = NextWait::kLong,
       .patch = ""},
      {.name = "AnotherExecutableFallsBack",
       .setup = {.patchBaseDigest = kOtherDigest},
       .expected = kBackedUp +
                   Log{"md5 /d/backup/main_1.0",
                       kFallBack + "the executable's MD5 is " + kOtherDigest +
                           ", the patch is for 0123456789abcdef0123456789abcdef\n"} +
                   kWholeDownload + kInstalled,
       .wait = NextWait::kLong},
      // Compared byte for byte, like the package's digest.
      {.name = "AnUpperCasePatchFromNeverMatches",
       .setup = {},
       .expected =
           kBackedUp +
           Log{"md5 /d/backup/main_1.0",
               kFallBack + "the executable's MD5 is 0123456789abcdef0123456789abcdef, the patch is "
                           "for 0123456789ABCDEF0123456789ABCDEF\n"} +
           kWholeDownload + kInstalled,
       .wait = NextWait::kLong,
       .patchFrom = "0123456789ABCDEF0123456789ABCDEF"},
      {.name = "NoExecutableNothingToApplyItTo",
       .setup = {.executablePresent = false},
       .expected = kUnderWay +
                   Log{"stop", "stat /d/main", "print 文件 /d/main 不存在，跳过备份\n",
                       kFallBack + "no executable to apply it to\n"} +
                   kWholeDownload + kInstalled,
       .wait = NextWait::kLong},
      // The part of the whole package that the last attempt kept in main.tmp
      // is not overwritten: the whole package goes on from it.
      {.name = "APartOfTheWholePackageKeptIsNotOverwritten",
       .setup = {.keptPartUrl = "http://127.0.0.1:9/main-1.1", .keptPartMd5 = kDigest},
       .expected = kBackedUp +
                   Log{kFallBack + "the last attempt kept part of the whole package, which goes on "
                                   "from there\n"} +
                   kWholeDownload + kInstalled,
       .wait = NextWait::kLong},
      {.name = "ItsDigestFailsFallsBack",
       .setup = {.patchBaseMd5 = "open /d/backup/main_1.0: Permission denied"},
       .expected = kBackedUp +
                   Log{"md5 /d/backup/main_1.0",
                       kFallBack + "open /d/backup/main_1.0: Permission denied\n"} +
                   kWholeDownload + kInstalled,
       .wait = NextWait::kLong},
      {.name = "ItsDownloadFailsFallsBack",
       .setup = {.patchDownload = "下载文件失败，状态码: 404"},
       .expected = kBackedUp + Log(kPatchedBackup.begin(), kPatchedBackup.begin() + 2) +
                   Log{"remove /d/main.patch", kFallBack + "下载文件失败，状态码: 404\n"} +
                   kWholeDownload + kInstalled,
       .wait = NextWait::kLong},
      {.name = "ABadPatchFallsBackWithLibzstdsReason",
       .setup = {.patchApply = "patch /d/main.patch: Dictionary mismatch"},
       .expected =
           kBackedUp + kPatchedBackup +
           Log{"remove /d/main.tmp", kFallBack + "patch /d/main.patch: Dictionary mismatch\n"} +
           kWholeDownload + kInstalled,
       .wait = NextWait::kLong},
      {.name = "AResultThatIsNotThePackageFallsBack",
       .setup = {.patchedDigest = "d41d8cd98f00b204e9800998ecf8427e"},
       .expected =
           kBackedUp + kPatchedBackup +
           Log{"remove /d/main.tmp",
               kFallBack + "the patched file's MD5 is d41d8cd98f00b204e9800998ecf8427e, the "
                           "answer's 5d41402abc4b2a76b9719d911017c592\n"} +
           kWholeDownload + kInstalled,
       .wait = NextWait::kLong},
      {.name = "APatchThatCannotBeRemovedIsReported",
       .setup = {.removePatch = "unlink /d/main.patch: Is a directory"},
       .expected = kBackedUp + kPatchedBackup +
                   Log{"print 删除临时文件失败: unlink /d/main.patch: Is a directory\n"} +
                   kMadeAndVerified + kInstalled,
       .wait = NextWait::kLong},
      // A bad patch is no failed attempt: the whole package decides the wait.
      {.name = "TheWholePackagesFailureDecides",
       .setup = {.download = "下载文件失败，状态码: 404",
                 .patchApply = "patch /d/main.patch: cut short"},
       .expected = kBackedUp + kPatchedBackup +
                   Log{"remove /d/main.tmp", kFallBack + "patch /d/main.patch: cut short\n",
                       "download http://127.0.0.1:9/main-1.1 /d/main.tmp",
                       "print 下载文件失败: 下载文件失败，状态码: 404\n"} +
                   kDiscarded,
       .wait = NextWait::kBackOff},
      {.name = "TheWholePackagesDigestDecides",
       .setup = {.downloadedDigest = "d41d8cd98f00b204e9800998ecf8427e",
                 .patchedDigest = "d41d8cd98f00b204e9800998ecf8427e"},
       .expected =
           kBackedUp + kPatchedBackup +
           Log{"remove /d/main.tmp",
               kFallBack + "the patched file's MD5 is d41d8cd98f00b204e9800998ecf8427e, the "
                           "answer's 5d41402abc4b2a76b9719d911017c592\n",
               "download http://127.0.0.1:9/main-1.1 /d/main.tmp", "print 下载成功\n",
               "print MD5 检验失败，期望的 MD5 值: 5d41402abc4b2a76b9719d911017c592，实际的 "
               "MD5 值: d41d8cd98f00b204e9800998ecf8427e\n"} +
           kDiscarded,
       .wait = NextWait::kLong},
      // A stop request ends the patch's download: the whole package is not begun.
      {.name = "AStopRequestDuringThePatchBeginsNoWholeDownload",
       .setup = {.patchDownload = "download of http://127.0.0.1:9/patches/1.0.zst ended: stop"},
       .expected =
           kBackedUp + Log(kPatchedBackup.begin(), kPatchedBackup.begin() + 2) +
           Log{"remove /d/main.patch", "print 收到 SIGTERM，放弃更新\n", "remove /d/main.tmp"} +
           kRolledBack,
       .wait = NextWait::kShort,
       .stopAt = "download http://127.0.0.1:9/patches"},
      {.name = "DownloadingFirstABadPatchFallsBackBeforeTheStop",
       .setup = {.patchApply = "patch /d/main.patch: Data corruption detected"},
       .expected = Log{"md5 /d/main"} + patched("/d/main") +
                   Log{"remove /d/main.tmp",
                       kFallBack + "patch /d/main.patch: Data corruption detected\n"} +
                   kWholeDownload +
                   Log{kUnderWay[1], "stop", "stat /d/main",
                       "backup /d/main /d/backup [1.0] main_1700000000123456789.tmp"} +
                   kInstalled,
       .wait = NextWait::kLong,
       .order = kDownloadFirst},
  };
}

class PatchOutcome : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchOutcome, FallsBackToTheWholePackageOnAnyFailure) {
  const PatchCase& c = GetParam();
  CallLog log;
  LoggingConsole console(log);
  LoggingClock clock(log, kNow);
  FakeDevice device(log, c.setup);
  StopRequest stop;
  if (c.stopAt != nullptr) testing::requestStopAt(log, stop, c.stopAt);
  UpdateProcedure procedure(device, device, console, clock, c.order, {}, nullptr, &stop, c.patches);

  ResponseData answer;
  answer.Data.Version = "1.1";
  answer.Data.URL = kUrl;
  answer.Data.MD5 = kDigest;
  answer.Data.Patch = c.patch;
  answer.Data.PatchFrom = c.patchFrom;

  EXPECT_EQ(procedure.run("1.0", answer), c.wait);
  EXPECT_EQ(log.entries(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Patches, PatchOutcome, ::testing::ValuesIn(patchCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// Asked to stop, the update is given up at its next step as long as the new
// executable is not in place: the service runs again on the old one, and the
// record and the download go. Once promoted it is finished, but not rebooted.
const Log kGivenUp = {"print 收到 SIGTERM，放弃更新\n"};
const Log kNoReboot = {"print 收到 SIGTERM，跳过重启\n"};
std::vector<UpdateCase> stopRequestCases() {
  return {
      // Before anything is touched: nothing is done, the shortcut included.
      {.name = "BeforeTheUpdateDoesNothing",
       .setup = {},
       .expected = {"md5 /d/main"},
       .wait = NextWait::kShort,
       .stopAt = "md5"},
      {.name = "BeforeTheShortcutDoesNothing",
       .setup = {.digestInPlace = kDigest},
       .expected = kInPlace,
       .wait = NextWait::kShort,
       .stopAt = "md5"},
      {.name = "DuringTheStopRestartsTheService",
       .setup = {},
       .expected = kUnderWay + Log{"stop"} + kGivenUp + Log{"restart"} + kEnded,
       .wait = NextWait::kShort,
       .stopAt = "stop"},
      {.name = "DuringTheBackupPutsItBack",
       .setup = {},
       .expected = kBackedUp + kGivenUp + kDiscarded,
       .wait = NextWait::kShort,
       .stopAt = "backup"},
      {.name = "WithoutABackupRestartsTheService",
       .setup = {.executablePresent = false, .rollback = "备份文件不存在: /d/backup/main_1.0"},
       .expected = kUnderWay +
                   Log{"stop", "stat /d/main", "print 文件 /d/main 不存在，跳过备份\n"} + kGivenUp +
                   Log{"remove /d/main.tmp",
                       "rollback /d/main /d/backup [1.0] 1700000000123456789 "
                       "[main_1700000000123456789.tmp]",
                       "print 回滚备份失败: 备份文件不存在: /d/backup/main_1.0\n", "restart"} +
                   kEnded,
       .wait = NextWait::kShort,
       .stopAt = "stat"},
      // The transfer under way fails, abandoned (store/download.h): a failed download.
      {.name = "DuringTheDownloadRollsBack",
       .setup = {.download = "GET \"http://127.0.0.1:9/main-1.1\": abandoned on SIGTERM"},
       .expected = kBackedUp +
                   Log{"download http://127.0.0.1:9/main-1.1 /d/main.tmp",
                       "print 下载文件失败: GET \"http://127.0.0.1:9/main-1.1\": abandoned on "
                       "SIGTERM\n"} +
                   kDiscarded,
       .wait = NextWait::kBackOff,
       .stopAt = "download"},
      {.name = "AfterTheDownloadRollsBack",
       .setup = {},
       .expected = kDownloaded + Log{"print MD5 检验通过\n"} + kGivenUp + kDiscarded,
       .wait = NextWait::kShort,
       .stopAt = "download"},
      {.name = "AfterThePromotionFinishesWithoutReboot",
       .setup = {},
       .expected = kVerified + kAfterPromotion + kNoReboot,
       .wait = NextWait::kUpdated,
       .stopAt = "promote"},
      // The health window is slept through to its end.
      {.name = "DuringTheHealthWindowFinishesWithoutReboot",
       .setup = {},
       .expected = kVerified + kAfterPromotion + kNoReboot,
       .wait = NextWait::kUpdated,
       .stopAt = "state?"},
      {.name = "DuringTheHealthWindowOfAFailingReleaseRollsItBack",
       .setup = {.states = {kRunning, kFailed}},
       .expected = kVerified + kWatched +
                   Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
                       "exit-code\n"} +
                   kRolledBack,
       .wait = NextWait::kBackOff,
       .stopAt = "state?"},
      {.name = "DownloadFirstDuringTheDownloadTouchesNothing",
       .setup = {},
       .expected = kFetchedVerified + kGivenUp + kDiscardedEarly,
       .wait = NextWait::kShort,
       .order = kDownloadFirst,
       .stopAt = "download"},
      {.name = "DownloadFirstDuringTheStopRestartsTheService",
       .setup = {},
       .expected =
           kVerifiedUnderWay + Log{"stop"} + kGivenUp + kDiscardedEarly + Log{"restart"} + kEnded,
       .wait = NextWait::kShort,
       .order = kDownloadFirst,
       .stopAt = "stop"},
      {.name = "DownloadFirstDuringTheBackupPutsItBack",
       .setup = {},
       .expected = kVerifiedBackedUp + kGivenUp + kDiscarded,
       .wait = NextWait::kShort,
       .order = kDownloadFirst,
       .stopAt = "backup"},
  };
}

INSTANTIATE_TEST_SUITE_P(StopRequest, UpdateOutcome, ::testing::ValuesIn(stopRequestCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// Honouring inhibitor locks: a block lock on shutdown holds the update back
// before the stop (in the download-first order once the package is verified)
// and defers the reboot until it is gone; locks that cannot be read hold
// nothing back.
using testing::kHeld;
using testing::kNoLock;
using testing::kUnreadable;
const Log kLooked = {"locks?"};
const Log kHeldBack = {"locks?", "print 设备正忙，推迟更新: carstart: driving\n"};
const Log kCannotAsk = {
    "locks?", "print 无法读取阻止锁，继续: connect to the bus: No such file or directory\n"};
const Log kRebootDeferred = {"locks?",   "print 设备正忙，推迟重启: carstart: driving\n",
                             "sleep 10", "locks?",
                             "sleep 10", "locks?"};
const Log kStoppedAfterVerified =
    Log{kUnderWay[1]} +
    Log{"stop", "stat /d/main", "backup /d/main /d/backup [1.0] main_1700000000123456789.tmp",
        "promote /d/main.tmp /d/main"} +
    kAfterPromotion;

std::vector<UpdateCase> inhibitorCases() {
  return {
      {.name = "HeldBeforeTheStopTouchesNothing",
       .setup = {},
       .expected = kHeldBack,
       .wait = NextWait::kShort,
       .looks = {{kHeld}}},
      {.name = "FreeLooksBeforeTheStopAndBeforeTheReboot",
       .setup = {},
       .expected = kLooked + kVerified + kAfterPromotion + kLooked + kReboot,
       .wait = NextWait::kLong,
       .looks = {{kNoLock}}},
      {.name = "UnreadableGoesOnWithItsLine",
       .setup = {},
       .expected = kCannotAsk + kVerified + kAfterPromotion + kCannotAsk + kReboot,
       .wait = NextWait::kLong,
       .looks = {{kUnreadable}}},
      // The service runs the new release meanwhile; nothing else is done.
      {.name = "HeldBeforeTheRebootDefersItUntilReleased",
       .setup = {},
       .expected = kLooked + kVerified + kAfterPromotion + kRebootDeferred + kReboot,
       .wait = NextWait::kLong,
       .looks = {{kNoLock, kHeld, kHeld, kNoLock}}},
      // Asked to stop, the agent leaves the wait and does not reboot.
      {.name = "RebootWaitEndsOnAStopRequest",
       .setup = {},
       .expected = kLooked + kVerified + kAfterPromotion +
                   Log{"locks?", "print 设备正忙，推迟重启: carstart: driving\n", "sleep 10",
                       "print 收到 SIGTERM，跳过重启\n"},
       .wait = NextWait::kUpdated,
       .looks = {{kNoLock, kHeld, kHeld}},
       .stopAt = "sleep 10"},
      {.name = "RebootWaitEndsWhenTheLocksCannotBeRead",
       .setup = {},
       .expected = kLooked + kVerified + kAfterPromotion +
                   Log{"locks?", "print 设备正忙，推迟重启: carstart: driving\n", "sleep 10"} +
                   kCannotAsk + kReboot,
       .wait = NextWait::kLong,
       .looks = {{kNoLock, kHeld, kUnreadable}}},
      // Nothing to reboot for: no look.
      {.name = "FailedUpdateDoesNotLookBeforeItsEnd",
       .setup = {.states = {kRunning, kFailed}},
       .expected = kLooked + kVerified + kWatched +
                   Log{"print carstart.service 未能在新版本上持续运行: 状态 failed/failed，结果 "
                       "exit-code\n"} +
                   kRolledBack,
       .wait = NextWait::kBackOff,
       .looks = {{kNoLock}}},
      {.name = "DownloadFirstHeldKeepsTheVerifiedPackage",
       .setup = {},
       .expected = kFetchedVerified + kHeldBack,
       .wait = NextWait::kShort,
       .order = kDownloadFirst,
       .looks = {{kHeld}}},
      {.name = "DownloadFirstFreeLooksAfterTheVerifiedDownload",
       .setup = {},
       .expected = kFetchedVerified + kLooked + kStoppedAfterVerified + kLooked + kReboot,
       .wait = NextWait::kLong,
       .order = kDownloadFirst,
       .looks = {{kNoLock}}},
      {.name = "DownloadFirstUnreadableGoesOnWithItsLine",
       .setup = {},
       .expected = kFetchedVerified + kCannotAsk + kStoppedAfterVerified + kCannotAsk + kReboot,
       .wait = NextWait::kLong,
       .order = kDownloadFirst,
       .looks = {{kUnreadable}}},
      // A package that cannot be had holds nothing back: nothing was to be stopped.
      {.name = "DownloadFirstFailedDownloadDoesNotLook",
       .setup = {.download = "下载文件失败，状态码: 404"},
       .expected = Log{"md5 /d/main", "download http://127.0.0.1:9/main-1.1 /d/main.tmp",
                       "print 下载文件失败: 下载文件失败，状态码: 404\n"} +
                   kDiscardedEarly,
       .wait = NextWait::kBackOff,
       .order = kDownloadFirst,
       .looks = {{kHeld}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Inhibitors, UpdateOutcome, ::testing::ValuesIn(inhibitorCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// One procedure over several cycles, with a fake lock source: what each run
// logs and the wait it returns.
class HeldBackUpdate : public ::testing::Test {
 protected:
  HeldBackUpdate() { useOrder(UpdateOrder::kStopThenDownload); }

  void useOrder(UpdateOrder order) {
    procedure.emplace(device, device, console, clock, order, ReleaseKeys{}, &locks);
  }

  std::pair<NextWait, Log> run(const std::string& version = "1.1") {
    ResponseData answer;
    answer.Data.Version = version;
    answer.Data.URL = kUrl;
    answer.Data.MD5 = kDigest;
    const std::size_t before = log.entries().size();
    NextWait wait = procedure->run("1.0", answer);
    return {wait, Log(log.entries().begin() + before, log.entries().end())};
  }
  Log upToDate() {
    const std::size_t before = log.entries().size();
    procedure->upToDate();
    return Log(log.entries().begin() + before, log.entries().end());
  }

  CallLog log;
  LoggingConsole console{log};
  LoggingClock clock{log, kNow};
  // The kept package is the verified one until a test says otherwise.
  DeviceSetup setup{.digestOfDownload = kDigest};
  FakeDevice device{log, setup};
  FakeLocks locks{log, {kHeld}};
  std::optional<UpdateProcedure> procedure;
};

const std::pair<NextWait, Log> kStillHeld{NextWait::kShort, kLooked};
// The kept package checked again, without a download.
const Log kKeptChecked = {"locks?", "md5 /d/main", "md5 /d/main.tmp", "print MD5 检验通过\n"};

TEST_F(HeldBackUpdate, GoesOnOnceReleasedHavingTouchedNothing) {
  EXPECT_EQ(run(), (std::pair{NextWait::kShort, kHeldBack}));
  EXPECT_EQ(run(), kStillHeld);
  EXPECT_EQ(run(), kStillHeld);
  locks.looks = {kNoLock};
  EXPECT_EQ(run(), (std::pair{NextWait::kLong,
                              kLooked + kVerified + kAfterPromotion + kLooked + kReboot}));
}

// While it is held back nothing is read; once released the kept package is
// checked again and installed, not downloaded again.
TEST_F(HeldBackUpdate, DownloadFirstInstallsTheKeptPackageOnceReleased) {
  useOrder(kDownloadFirst);
  EXPECT_EQ(run(), (std::pair{NextWait::kShort, kFetchedVerified + kHeldBack}));
  EXPECT_EQ(run(), kStillHeld);
  EXPECT_EQ(run(), kStillHeld);
  locks.looks = {kNoLock};
  EXPECT_EQ(run(),
            (std::pair{NextWait::kLong, kKeptChecked + kStoppedAfterVerified + kLooked + kReboot}));
}

// A kept package that no longer holds is removed and downloaded anew, and the
// locks looked at again once that one is verified.
TEST_F(HeldBackUpdate, DownloadFirstFetchesAgainAKeptPackageThatNoLongerHolds) {
  struct Case {
    const char* what;
    std::optional<std::string> digest;
    std::string failure;
  } cases[] = {
      {"another file", "d41d8cd98f00b204e9800998ecf8427e",
       "print MD5 检验失败，期望的 MD5 值: 5d41402abc4b2a76b9719d911017c592，实际的 MD5 值: "
       "d41d8cd98f00b204e9800998ecf8427e\n"},
      {"gone", std::nullopt,
       "print 计算文件 MD5 值失败: open /d/main.tmp: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    useOrder(kDownloadFirst);
    locks.looks = {kHeld};
    setup.digestOfDownload = kDigest;
    ASSERT_EQ(run().first, NextWait::kShort);
    setup.digestOfDownload = c.digest;
    locks.looks = {kNoLock};
    EXPECT_EQ(run(), (std::pair{NextWait::kLong, Log{"locks?", "md5 /d/main", "md5 /d/main.tmp",
                                                     c.failure, "remove /d/main.tmp"} +
                                                     Log(kFetched.begin() + 1, kFetched.end()) +
                                                     Log{"print MD5 检验通过\n", "locks?"} +
                                                     kStoppedAfterVerified + kLooked + kReboot}));
  }
}

// Another release, or an up-to-date answer, removes the package kept for a
// release held back; the package of another release is fetched for itself.
TEST_F(HeldBackUpdate, DownloadFirstKeptPackageGoesWithItsRelease) {
  useOrder(kDownloadFirst);
  ASSERT_EQ(run("1.1").first, NextWait::kShort);
  const Log fetched12 = {"md5 /d/main", "download http://127.0.0.1:9/main-1.1 /d/main.tmp",
                         "print 下载成功\n", "print MD5 检验通过\n"};
  EXPECT_EQ(run("1.2"),
            (std::pair{NextWait::kShort, Log{"remove /d/main.tmp"} + fetched12 + kHeldBack}));
  EXPECT_EQ(upToDate(), Log{"remove /d/main.tmp"});
  EXPECT_EQ(upToDate(), Log{});
  // Nothing kept any more: the release is fetched again, and its hold printed anew.
  EXPECT_EQ(run("1.2"), (std::pair{NextWait::kShort, fetched12 + kHeldBack}));
}

// The line comes once while the same release stays held back by the same
// holder (who, why, uid and pid); another holder or another release prints it
// again, and so does a hold after an up-to-date answer.
TEST_F(HeldBackUpdate, LineIsPrintedOncePerReleaseAndHolder) {
  const InhibitorLock charging{.who = "carstart", .why = "charging", .uid = 1000, .pid = 4242};
  InhibitorLock restarted = testing::kDriving;
  restarted.pid = 4343;
  struct Step {
    const char* what;
    std::string version;
    InhibitorLock holder;
    bool printed;
    bool upToDateFirst = false;
  } steps[] = {
      {"first hold", "1.1", testing::kDriving, true},
      {"the same hold", "1.1", testing::kDriving, false},
      {"another why", "1.1", charging, true},
      {"the same again", "1.1", charging, false},
      {"another process", "1.1", restarted, true},
      {"another release", "1.2", restarted, true},
      {"the same again", "1.2", restarted, false},
      {"after an up-to-date answer", "1.2", restarted, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.upToDateFirst) upToDate();
    locks.looks = {std::optional<InhibitorLock>{step.holder}};
    auto [wait, logged] = run(step.version);
    EXPECT_EQ(wait, NextWait::kShort);
    Log expected = kLooked;
    if (step.printed)
      expected.push_back("print 设备正忙，推迟更新: " + holderText(step.holder) + "\n");
    EXPECT_EQ(logged, expected);
  }
}

// The same procedure does not install a release again that the service did not
// run on: each answer naming it gets one line and the long wait, and touches
// nothing. The same version with another package is tried.
// The part a download kept for its next attempt goes with an answer that
// names another package, and with an up-to-date one; an answer naming its
// package, for whatever version, goes on with it.
TEST(DownloadPart, IsKeptOnlyWhileTheServerNamesItsPackage) {
  const struct {
    const char* what;
    std::string version;  // empty: the device is up to date
    std::string url;
    std::string md5;
    bool removed;
  } cases[] = {
      {"its package", "1.1", kUrl, kDigest, false},
      {"its package for another version", "1.2", kUrl, kDigest, false},
      {"another digest", "1.1", kUrl, "ffffffffffffffffffffffffffffffff", true},
      {"another address", "1.1", "http://127.0.0.1:9/main-1.2", kDigest, true},
      {"up to date", "", kUrl, kDigest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallLog log;
    LoggingConsole console(log);
    LoggingClock clock(log, kNow);
    DeviceSetup setup{.keptPartUrl = kUrl, .keptPartMd5 = kDigest};
    FakeDevice device(log, setup);
    UpdateProcedure procedure(device, device, console, clock);
    if (c.version.empty()) {
      procedure.upToDate();
    } else {
      ResponseData answer;
      answer.Data.Version = c.version;
      answer.Data.URL = c.url;
      answer.Data.MD5 = c.md5;
      procedure.run("1.0", answer);
    }
    ASSERT_FALSE(log.entries().empty());
    EXPECT_EQ(log.entries().front() == "remove /d/main.tmp", c.removed) << log.entries().front();
  }
}

TEST(RolledBackRelease, IsSkippedUntilTheAnswerChanges) {
  CallLog log;
  LoggingConsole console(log);
  LoggingClock clock(log, kNow);
  DeviceSetup setup{.states = {kRunning, kFailed}};
  FakeDevice device(log, setup);
  UpdateProcedure procedure(device, device, console, clock);
  ResponseData answer;
  answer.Data.Version = "1.1";
  answer.Data.URL = kUrl;
  answer.Data.MD5 = kDigest;
  auto runLogged = [&](const std::string& lastVersion) {
    const std::size_t before = log.entries().size();
    NextWait wait = procedure.run(lastVersion, answer);
    return std::pair{wait, Log(log.entries().begin() + before, log.entries().end())};
  };

  EXPECT_EQ(runLogged("1.0").first, NextWait::kBackOff);
  const std::pair skipped{NextWait::kLong, Log{"print 版本 1.1 未能运行，已回滚过，跳过更新\n"}};
  EXPECT_EQ(runLogged("1.0"), skipped);
  EXPECT_EQ(runLogged("1.0"), skipped);

  // Another package of that version (the unit's state is no longer readable:
  // the restart decides).
  answer.Data.MD5 = setup.downloadedDigest = "d41d8cd98f00b204e9800998ecf8427e";
  auto [wait, steps] = runLogged("1.0");
  EXPECT_EQ(wait, NextWait::kLong);
  EXPECT_EQ(steps.back(), "reboot");
}

// A release left in place for want of a backup that the service did not run
// on, watched by the shortcut or, after an agent restart, by the repair at
// start: answers naming it are skipped instead of taking it for installed.
TEST(RolledBackRelease, LeftInPlaceIsSkippedOnceItDidNotRun) {
  for (bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "the repair at start" : "the shortcut");
    CallLog log;
    LoggingConsole console(log);
    LoggingClock clock(log, kNow);
    DeviceSetup setup{.updateRecord = atStart ? std::optional(testing::kCutShort) : std::nullopt,
                      .digestInPlace = kDigest,
                      .rollback = "备份文件不存在: /d/backup/main_1.0",
                      .states = {kRunning, kFailed}};
    FakeDevice device(log, setup);
    UpdateProcedure procedure(device, device, console, clock);
    ResponseData answer;
    answer.Data.Version = "1.1";
    answer.Data.URL = kUrl;
    answer.Data.MD5 = kDigest;
    if (atStart) {
      EXPECT_TRUE(procedure.recoverCutShortUpdate());
      ASSERT_EQ(log.entries().back(), "restart");  // the record stays
    } else {
      EXPECT_EQ(procedure.run("1.0", answer), NextWait::kBackOff);
    }
    const std::size_t before = log.entries().size();
    EXPECT_EQ(procedure.run("1.0", answer), NextWait::kLong);
    EXPECT_EQ(Log(log.entries().begin() + before, log.entries().end()),
              Log{"print 版本 1.1 未能运行，已回滚过，跳过更新\n"});
  }
}

// At start, before the repair: what a cut left under the records' temporary
// names goes; a failure is said and the repair runs all the same.
TEST(RecoverAtStart, RemovesTheRecordsTemporariesFirst) {
  for (const std::optional<std::string>& failure :
       {std::optional<std::string>(), std::optional<std::string>("remove /d/version.conf.tmp: "
                                                                 "Is a directory")}) {
    CallLog log;
    LoggingConsole console(log);
    LoggingClock clock(log, kNow);
    DeviceSetup setup{.updateRecord = std::nullopt, .removeTemporaries = failure};
    FakeDevice device(log, setup);
    UpdateProcedure procedure(device, device, console, clock);
    procedure.recoverAtStart();
    Log expected = {"remove temporaries"};
    if (failure) expected.push_back("print 删除临时文件失败: " + *failure + "\n");
    // Without a record, only a download left behind goes.
    expected.insert(expected.end(), {"read update /d/update-in-progress", "remove /d/main.tmp"});
    EXPECT_EQ(log.entries(), expected);
  }
}

// A service an update (or the repair at start) left down is restarted before
// each query, through the repair, which also ends the update's record; until
// then nothing is asked. A healthy agent does nothing there.
TEST(ServiceLeftDown, IsRestartedThroughTheRepairBeforeEachQuery) {
  CallLog log;
  LoggingConsole console(log);
  LoggingClock clock(log, kNow);
  // The new executable's restart runs, the unit fails; the roll-back's restart
  // fails, and so does the first try before a query.
  DeviceSetup setup{.restarts = {std::nullopt, "exit status 5", "exit status 5"},
                    .states = {kRunning, kFailed}};
  FakeDevice device(log, setup);
  UpdateProcedure procedure(device, device, console, clock);
  auto logged = [&](auto step) {
    const std::size_t before = log.entries().size();
    step();
    return Log(log.entries().begin() + before, log.entries().end());
  };

  EXPECT_EQ(logged([&] { EXPECT_TRUE(procedure.restartIfLeftDown()); }), Log{});
  ResponseData answer;
  answer.Data.Version = "1.1";
  answer.Data.URL = kUrl;
  answer.Data.MD5 = kDigest;
  EXPECT_EQ(procedure.run("1.0", answer), NextWait::kBackOff);
  ASSERT_EQ(log.entries().back(), "print 启动 carstart.service 失败: exit status 5\n");

  const Log repaired = {"read update /d/update-in-progress",
                        "print 检测到未完成的更新（已安装版本: 1.0，目标版本: 1.1），正在恢复\n",
                        "stat /d/main",
                        "remove /d/main.tmp",
                        "executable? /d/main",
                        "md5 /d/main",
                        "read version /d/version.conf",
                        "restart"};
  EXPECT_EQ(logged([&] { EXPECT_FALSE(procedure.restartIfLeftDown()); }),
            repaired + Log{"print 启动 carstart.service 失败: exit status 5\n"});
  EXPECT_EQ(logged([&] { EXPECT_TRUE(procedure.restartIfLeftDown()); }),
            repaired + Log{"remove update /d/update-in-progress"});
  EXPECT_EQ(logged([&] { EXPECT_TRUE(procedure.restartIfLeftDown()); }), Log{});

  // Without a record there is only the restart (and the removal of a
  // download left behind).
  setup.restarts = {"exit status 5"};
  setup.updateRecord = std::nullopt;
  UpdateProcedure another(device, device, console, clock);
  EXPECT_EQ(logged([&] { EXPECT_FALSE(another.recoverCutShortUpdate()); }),
            (Log{"read update /d/update-in-progress", "remove /d/main.tmp"}));
}

}  // namespace
}  // namespace ota
