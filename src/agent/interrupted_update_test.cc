#include "agent/interrupted_update.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "agent/call_log.h"

namespace ota {
namespace {

using testing::CallLog;
using testing::LoggingConsole;
using Log = std::vector<std::string>;

const UpdatePaths kPaths{
    .downloadPath = "/d/main",
    .tempDownloadPath = "/d/main.tmp",
    .backupDir = "/d/backup",
    .confPath = "/d/version.conf",
};

// What the device looks like, and which operations fail with which message.
struct Device {
  bool executablePresent = true;
  bool executableBit = true;
  std::optional<std::string> stat = std::nullopt;
  std::optional<std::string> record = std::nullopt;
  std::optional<std::string> restore = std::nullopt;
  std::optional<std::string> permiss = std::nullopt;
  std::optional<std::string> start = std::nullopt;
};

Status outcome(const std::optional<std::string>& failure) {
  if (failure) return fail(*failure);
  return {};
}

RecoveryOperations fakeOperations(CallLog& log, const Device& d) {
  return RecoveryOperations{
      .readInstalledVersion = [&log, &d]() -> Result<std::string> {
        log.add("read record");
        if (d.record) return fail(*d.record);
        return std::string("1.0");
      },
      .pathExists = [&log, &d](const std::string& path) -> Result<bool> {
        log.add("stat " + path);
        if (d.stat) return fail(*d.stat);
        return d.executablePresent;
      },
      .restoreBackup =
          [&log, &d](const std::string& exe, const std::string& dir, std::string_view version) {
            log.add("restore " + exe + " " + dir + " [" + std::string(version) + "]");
            return outcome(d.restore);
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
      .ensureServiceRunning =
          [&log, &d] {
            log.add("start");
            return outcome(d.start);
          },
  };
}

struct Case {
  const char* name;
  Device device;
  Log expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InterruptedUpdateTest : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptedUpdateTest, RepairsWhatTheDeviceShowsAndStartsTheService) {
  CallLog log;
  LoggingConsole console(log);
  recoverInterruptedUpdate(kPaths, fakeOperations(log, GetParam().device), console);
  EXPECT_EQ(log.entries(), GetParam().expected);
}

const Case kCases[] = {
    {"ExecutableInPlace", {}, {"stat /d/main", "executable? /d/main", "start"}},
    {"PromotedWithoutExecuteBit",
     {.executableBit = false},
     {"stat /d/main", "executable? /d/main", "permiss", "start"}},
    {"MissingExecutableComesBackFromTheBackup",
     {.executablePresent = false},
     {"stat /d/main", "read record", "restore /d/main /d/backup [1.0]",
      "print 文件 /d/main 不存在，已从备份恢复\n", "executable? /d/main", "start"}},
    {"RestoredByCopyGetsItsExecuteBit",
     {.executablePresent = false, .executableBit = false},
     {"stat /d/main", "read record", "restore /d/main /d/backup [1.0]",
      "print 文件 /d/main 不存在，已从备份恢复\n", "executable? /d/main", "permiss", "start"}},
    {"NothingToRestoreStillStartsTheService",
     {.executablePresent = false, .restore = "备份文件不存在: /d/backup/main_1.0"},
     {"stat /d/main", "read record", "restore /d/main /d/backup [1.0]",
      "print 文件 /d/main 不存在，无法从备份恢复: 备份文件不存在: /d/backup/main_1.0\n", "start"}},
    {"UnreadableRecordRestoresNothing",
     {.executablePresent = false, .record = "read /d/version.conf: Is a directory"},
     {"stat /d/main", "read record", "start"}},
    {"StatFailureTouchesNoFile",
     {.stat = "stat /d/main: Not a directory"},
     {"stat /d/main", "print 检查文件 /d/main 时出错: stat /d/main: Not a directory\n", "start"}},
    {"FailedChmodIsReported",
     {.executableBit = false, .permiss = "执行命令出错: exit status 1，输出信息: "},
     {"stat /d/main", "executable? /d/main", "permiss",
      "print 设置可执行权限失败: 执行命令出错: exit status 1，输出信息: \n", "start"}},
    {"FailedStartIsReported",
     {.start = "启动服务失败: exit status 5, 输出: Unit not found.\n"},
     {"stat /d/main", "executable? /d/main", "start",
      "print 启动 carstart.service 失败: 启动服务失败: exit status 5, 输出: Unit not found.\n\n"}},
};

INSTANTIATE_TEST_SUITE_P(Devices, InterruptedUpdateTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ota
