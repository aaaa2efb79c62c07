#include "agent/polling_loop.h"

#include <optional>

#include "agent/loop_waits.h"
#include "agent/protocol/error_record_format.h"

namespace ota {

namespace {

// The line saying what an answer naming another version lacks for an update;
// none when it names a package to install. Starting the procedure without one
// would stop the service only to find nothing to download.
std::optional<std::string_view> missingForUpdate(const PollingLoop& loop, const AnswerData& data) {
  if (data.Version.empty()) return "服务器应答中没有版本号，跳过更新\n";
  if (data.URL.empty()) return "服务器应答中没有下载地址，跳过更新\n";
  if (!loop.device.canNameBackup(data.Version))
    return "服务器应答中的版本号不能用作备份文件名，跳过更新\n";
  return std::nullopt;
}

// The wait after a failed attempt, on top of the next cycle's own.
void waitAfterFailure(const PollingLoop& loop, RetryBackOff& retries) {
  if (std::int64_t extra = retries.attemptFailed(); extra > 0) (void)loop.clock.waitSeconds(extra);
}

}  // namespace

void runPollingCycle(const PollingLoop& loop, RetryBackOff& retries) {
  if (!loop.clock.waitSeconds(kCycleStartSeconds)) return;
  // Whatever the server answers, the service must run: an answer that keeps
  // the device up to date, or names a release rolled back, would leave it down.
  if (!loop.update.restartIfLeftDown()) {
    waitAfterFailure(loop, retries);
    return;
  }

  Result<std::string> lastVersion = loop.device.readVersionFromConf();
  if (!lastVersion) {
    loop.console.write("读取版本号配置文件出错: " + lastVersion.error().message + "\n");
    return;
  }

  Result<Answer> answer = loop.server.queryLatestVersion(loop.deviceId);
  // Whatever the server said (a query under way fails when abandoned), nothing more is done.
  if (stopRequested(loop.stop)) return;
  if (!answer) {
    loop.console.write("发送请求失败: " + answer.error().message + "\n");
    return;
  }
  if (answer->isError()) {
    loop.console.write("请求出错，状态码: " + std::to_string(answer->status) +
                       ", 错误信息: " + formatErrorRecord(answer->record) + "\n");
    return;
  }

  // Versions are opaque bytes: no trimming, no case folding.
  const AnswerData& update = answer->record.Data;
  if (update.Version == *lastVersion) {
    loop.console.printLine({"版本号相同，无需下载"});
    loop.update.upToDate();
    retries.reset();
    (void)loop.clock.waitSeconds(kLongWaitSeconds);
    return;
  }
  // An undecoded page, an error record sent with status 200 or an unfollowed
  // redirect names no version (nor does a version that cannot be a file
  // name): it neither starts an update nor ends the back-off of one that
  // keeps failing.
  if (std::optional<std::string_view> missing = missingForUpdate(loop, update)) {
    loop.console.write(*missing);
    return;
  }

  switch (loop.update.run(*lastVersion, answer->record)) {
    case NextWait::kShort:
      // Nothing was stopped: the update's record could not be written, or a
      // lock held the update back (which is no failure).
      break;
    case NextWait::kUpdated:
      // The release is installed; after a refused reboot the next cycle finds
      // the new version recorded and up to date.
      retries.reset();
      break;
    case NextWait::kLong:
      // A package whose digest did not match waits long; the count stays as it was.
      (void)loop.clock.waitSeconds(kLongWaitSeconds);
      break;
    case NextWait::kBackOff:
      waitAfterFailure(loop, retries);
      break;
  }
}

void runPollingLoop(const PollingLoop& loop) {
  RetryBackOff retries;
  // Each wait ends on the request, so the loop ends as soon as the step it is
  // in allows.
  while (!stopRequested(loop.stop)) runPollingCycle(loop, retries);
}

}  // namespace ota
