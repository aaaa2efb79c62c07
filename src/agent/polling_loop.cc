#include "agent/polling_loop.h"

#include "agent/error_record_format.h"

namespace ota {

namespace {

constexpr std::int64_t kCycleStartSeconds = 10;
constexpr std::int64_t kLongWaitSeconds = 1800;

}  // namespace

void runPollingCycle(const PollingLoop& loop) {
  loop.clock.sleepSeconds(kCycleStartSeconds);

  Result<std::string> lastVersion = loop.readInstalledVersion();
  if (!lastVersion) {
    loop.console.write("读取版本号配置文件出错: " + lastVersion.error().message + "\n");
    return;
  }

  Result<Answer> answer = loop.queryLatestVersion(loop.deviceId);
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
  if (answer->record.Data.Version == *lastVersion) {
    loop.console.printLine({"版本号相同，无需下载"});
    loop.clock.sleepSeconds(kLongWaitSeconds);
    return;
  }
  if (loop.update(*lastVersion, answer->record) == NextWait::kLong) {
    loop.clock.sleepSeconds(kLongWaitSeconds);
  }
}

void runPollingLoop(const PollingLoop& loop) {
  while (true) runPollingCycle(loop);
}

}  // namespace ota
