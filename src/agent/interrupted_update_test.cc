#include "agent/interrupted_update.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/call_log.h"

namespace ota {
namespace {

using testing::CallLog;
using testing::LoggingConsole;
using Log = std::vector<std::string>;

constexpr const char* kOldDigest = "0123456789abcdef0123456789abcdef";
constexpr const char* kNewDigest = "5d41402abc4b2a76b9719d911017c592";

const UpdatePaths kPaths{
    .downloadPath = "/d/main",
    .tempDownloadPath = "/d/main.tmp",
    .backupDir = "/d/backup",
    .confPath = "/d/version.conf",
    .updateRecordPath = "/d/update-in-progress",
};

const UpdateRecord kCutShort{.installed = "1.0",
                             .answered = "1.1",
                             .md5 = kNewDigest,
                             .started = 1700000000000000000,
                             .staging = "main_1700000000000000000.tmp"};

// What the device looks like, and which operations fail with which message.
struct Device {
  std::optional<UpdateRecord> record = kCutShort;
  bool executablePresent = true;
  bool executableBit = true;
  std::string digestInPlace = kOldDigest;
  // Of the download; none when it is not there.
  std::optional<std::string> digestOfDownload = std::nullopt;
  std::string recordedVersion = "1.0";  // in the version record
  std::optional<std::string> readRecord = std::nullopt;
  std::optional<std::string> stat = std::nullopt;
  std::optional<std::string> restore = std::nullopt;
  std::optional<std::string> permiss = std::nullopt;
  std::optional<std::string> md5 = std::nullopt;
  std::optional<std::string> promote = std::nullopt;
  std::optional<std::string> readVersion = std::nullopt;
  std::optional<std::string> version = std::nullopt;
  std::optional<std::string> restart = std::nullopt;
  std::optional<std::string> removeRecord = std::nullopt;
};

Status outcome(const std::optional<std::string>& failure) {
  if (failure) return fail(*failure);
  return {};
}

RecoveryOperations fakeOperations(CallLog& log, const Device& d) {
  return RecoveryOperations{
      .readUpdateRecord = [&log,
                           &d](const std::string& path) -> Result<std::optional<UpdateRecord>> {
        log.add("read update " + path);
        if (d.readRecord) return fail(*d.readRecord);
        return d.record;
      },
      .removeUpdateRecord =
          [&log, &d](const std::string& path) {
            log.add("remove update " + path);
            return outcome(d.removeRecord);
          },
      .pathExists = [&log, &d](const std::string& path) -> Result<bool> {
        log.add("stat " + path);
        if (d.stat) return fail(*d.stat);
        return d.executablePresent;
      },
      .restoreBackup =
          [&log, &d](const std::string& exe, const std::string& dir, const UpdateRecord& update) {
            log.add("restore " + exe + " " + dir + " [" + update.installed + "] " +
                    std::to_string(update.started) + " [" + update.staging + "]");
            return outcome(d.restore);
          },
      .promoteTempToFinal =
          [&log, &d](const std::string& temp, const std::string& finalPath) {
            log.add("promote " + temp + " " + finalPath);
            return outcome(d.promote);
          },
      .hasExecuteBit = [&log, &d](const std::string& path) -> Result<bool> {
        log.add("executable? " + path);
        return d.executableBit;
      },
      .makeExecutable =
          [&log, &d] {
            log.add("permiss");
            return outcome(d.permiss);
          },
      .calculateFileMD5 = [&log, &d](const std::string& path) -> Result<std::string> {
        log.add("md5 " + path);
        if (path == kPaths.tempDownloadPath) {
          if (d.digestOfDownload) return *d.digestOfDownload;
          return fail("open " + path + ": No such file or directory");
        }
        if (d.md5) return fail(*d.md5);
        return d.digestInPlace;
      },
      .readVersionFromConf = [&log, &d](const std::string& conf) -> Result<std::string> {
        log.add("read version " + conf);
        if (d.readVersion) return fail(*d.readVersion);
        return d.recordedVersion;
      },
      .writeVersionToConf =
          [&log, &d](const std::string& conf, std::string_view version) {
            log.add("record " + conf + " [" + std::string(version) + "]");
            return outcome(d.version);
          },
      .restartService =
          [&log, &d] {
            log.add("restart");
            return outcome(d.restart);
          },
  };
}

Log operator+(Log head, const Log& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const Log kFound = {"read update /d/update-in-progress",
                    "print 检测到未完成的更新（已安装版本: 1.0，目标版本: 1.1），正在恢复\n"};
const Log kRestored = {
    "stat /d/main",
    "restore /d/main /d/backup [1.0] 1700000000000000000 [main_1700000000000000000.tmp]",
    "print 文件 /d/main 不存在，已从备份恢复\n"};
const Log kNoBackup = {
    "stat /d/main",
    "restore /d/main /d/backup [1.0] 1700000000000000000 [main_1700000000000000000.tmp]",
    "print 文件 /d/main 不存在，无法从备份恢复: 备份文件不存在: /d/backup/main_1.0\n"};
const Log kUnreadable = {"read update /d/update-in-progress",
                         "print 读取更新记录出错: read /d/update-in-progress: malformed line 1\n"};
const Log kEnded = {"restart", "remove update /d/update-in-progress"};

struct Case {
  const char* name;
  Device device;
  Log expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InterruptedUpdateTest : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptedUpdateTest, RepairsOnlyWhatTheCutShortUpdateLeft) {
  CallLog log;
  LoggingConsole console(log);
  recoverInterruptedUpdate(kPaths, fakeOperations(log, GetParam().device), console);
  EXPECT_EQ(log.entries(), GetParam().expected);
}

const Case kCases[] = {
    // Without the record nothing is looked at, whatever the device holds.
    {"NoRecordNoRepair",
     {.record = std::nullopt, .executablePresent = false, .executableBit = false},
     {"read update /d/update-in-progress"}},
    {"StoppedWithTheOldExecutableInPlace",
     {},
     kFound + Log{"stat /d/main", "executable? /d/main", "md5 /d/main"} + kEnded},
    {"BackedUpThenKilled",
     {.executablePresent = false},
     kFound + kRestored + Log{"executable? /d/main", "md5 /d/main"} + kEnded},
    {"RestoredByCopyGetsItsExecuteBit",
     {.executablePresent = false, .executableBit = false},
     kFound + kRestored + Log{"executable? /d/main", "permiss", "md5 /d/main"} + kEnded},
    // The verified download was promoted: it is the new version.
    {"PromotedWithoutExecuteBitIsFinished",
     {.executableBit = false, .digestInPlace = kNewDigest},
     kFound +
         Log{"stat /d/main", "executable? /d/main", "permiss", "md5 /d/main",
             "record /d/version.conf [1.1]"} +
         kEnded},
    {"PromotedAndExecutableIsFinished",
     {.digestInPlace = kNewDigest},
     kFound +
         Log{"stat /d/main", "executable? /d/main", "md5 /d/main", "record /d/version.conf [1.1]"} +
         kEnded},
    {"NothingToRestoreStillRestartsTheService",
     {.executablePresent = false, .restore = "备份文件不存在: /d/backup/main_1.0"},
     kFound + kNoBackup + Log{"md5 /d/main.tmp"} + kEnded},
    // Without a backup a download with the answered digest is the new
    // executable: it is put in place, made executable and recorded.
    {"VerifiedDownloadWithoutBackupIsPromoted",
     {.executablePresent = false,
      .executableBit = false,
      .digestInPlace = kNewDigest,
      .digestOfDownload = kNewDigest,
      .restore = "备份文件不存在: /d/backup/main_1.0"},
     kFound + kNoBackup +
         Log{"md5 /d/main.tmp", "promote /d/main.tmp /d/main", "executable? /d/main", "permiss",
             "md5 /d/main", "record /d/version.conf [1.1]"} +
         kEnded},
    {"UnverifiedDownloadIsNotPromoted",
     {.executablePresent = false,
      .digestOfDownload = kOldDigest,
      .restore = "备份文件不存在: /d/backup/main_1.0"},
     kFound + kNoBackup + Log{"md5 /d/main.tmp"} + kEnded},
    {"FailedPromotionIsReported",
     {.executablePresent = false,
      .digestOfDownload = kNewDigest,
      .restore = "备份文件不存在: /d/backup/main_1.0",
      .promote = "重命名失败: rename /d/main.tmp /d/main: Is a directory"},
     kFound + kNoBackup +
         Log{"md5 /d/main.tmp", "promote /d/main.tmp /d/main",
             "print 替换正式文件失败: 重命名失败: rename /d/main.tmp /d/main: Is a directory\n"} +
         kEnded},
    {"StatFailureTouchesNoFile",
     {.stat = "stat /d/main: Not a directory"},
     kFound +
         Log{"stat /d/main", "print 检查文件 /d/main 时出错: stat /d/main: Not a directory\n"} +
         kEnded},
    // An executable the service cannot run is not installed: nothing recorded.
    {"FailedChmodRecordsNothing",
     {.executableBit = false,
      .digestInPlace = kNewDigest,
      .permiss = "执行命令出错: exit status 1，输出信息: "},
     kFound +
         Log{"stat /d/main", "executable? /d/main", "permiss",
             "print 设置可执行权限失败: 执行命令出错: exit status 1，输出信息: \n"} +
         kEnded},
    {"UnreadableDigestRecordsNothing",
     {.md5 = "read /d/main: Input/output error"},
     kFound + Log{"stat /d/main", "executable? /d/main", "md5 /d/main"} + kEnded},
    // The record stays for the next start to finish the job.
    {"FailedVersionRecordKeepsTheUpdateRecord",
     {.digestInPlace = kNewDigest, .version = "open /d/version.conf.tmp: No space left on device"},
     kFound + Log{"stat /d/main", "executable? /d/main", "md5 /d/main",
                  "record /d/version.conf [1.1]",
                  "print 写入版本号配置文件出错: open /d/version.conf.tmp: No space left on "
                  "device\n",
                  "restart"}},
    {"FailedRestartKeepsTheUpdateRecord",
     {.restart = "启动服务失败: exit status 5, 输出: Unit not found.\n"},
     kFound + Log{"stat /d/main", "executable? /d/main", "md5 /d/main", "restart",
                  "print 启动 carstart.service 失败: 启动服务失败: exit status 5, 输出: Unit not "
                  "found.\n\n"}},
    {"FailedRemovalIsReported",
     {.removeRecord = "remove /d/update-in-progress: Read-only file system"},
     kFound + Log{"stat /d/main", "executable? /d/main", "md5 /d/main"} + kEnded +
         Log{"print 删除更新记录出错: remove /d/update-in-progress: Read-only file system\n"}},
    // Something is in the record's place: the service is restarted, the rest
    // is left for an operator.
    {"UnreadableRecordOnlyRestarts",
     {.readRecord = "read /d/update-in-progress: Is a directory"},
     {"read update /d/update-in-progress",
      "print 读取更新记录出错: read /d/update-in-progress: Is a directory\n", "stat /d/main",
      "restart"}},
    // ... unless no executable is in place: the backup named after the
    // recorded version (or any staging file) goes back first.
    {"UnreadableRecordAndNoExecutablePutsTheRecordedVersionBack",
     {.executablePresent = false,
      .executableBit = false,
      .recordedVersion = "0.9",
      .readRecord = "read /d/update-in-progress: malformed line 1"},
     kUnreadable + Log{"stat /d/main", "read version /d/version.conf",
                       "restore /d/main /d/backup [0.9] 0 []",
                       "print 文件 /d/main 不存在，已从备份恢复\n", "executable? /d/main",
                       "permiss", "restart"}},
    {"UnreadableRecordAndVersionRecordRestoreNothing",
     {.executablePresent = false,
      .readRecord = "read /d/update-in-progress: malformed line 1",
      .readVersion = "read /d/version.conf: Is a directory"},
     kUnreadable + Log{"stat /d/main", "read version /d/version.conf",
                       "print 读取版本号配置文件出错: read /d/version.conf: Is a directory\n",
                       "restart"}},
    // The line names the versions on one line, whatever bytes they hold.
    {"VersionsAreShownOnOneLine",
     {.record = UpdateRecord{.installed = "1.0\n", .answered = "1.1\x1b[2J\\", .md5 = kNewDigest}},
     {"read update /d/update-in-progress",
      "print 检测到未完成的更新（已安装版本: 1.0\\x0a，目标版本: 1.1\\x1b[2J\\\\），正在恢复\n",
      "stat /d/main", "executable? /d/main", "md5 /d/main", "restart",
      "remove update /d/update-in-progress"}},
};

INSTANTIATE_TEST_SUITE_P(Devices, InterruptedUpdateTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ota
