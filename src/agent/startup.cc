#include "agent/startup.h"

#include <cerrno>

#include "store/directory_lock.h"
#include "store/file_io.h"

namespace ota {

namespace {

// The messages below spell these waits out as text, so change both together.
constexpr std::int64_t kRetryAfterMissingSeconds = 10;
constexpr std::int64_t kRetryAfterEmptySeconds = 10;
constexpr std::int64_t kRetryAfterReadErrorSeconds = 60;

// Reports an attempt that could not read the identity and waits before the
// next; false when a stop request ended the wait.
bool waitAfterFailedRead(const Error& failed, Console& console, Clock& clock) {
  if (failed.code == ENOENT) {
    console.write("文件不存在，等待10s后重试...\n");
    return clock.waitSeconds(kRetryAfterMissingSeconds);
  }
  console.write("读取文件时出错: " + failed.message + "，等待1分钟后重试...\n");
  return clock.waitSeconds(kRetryAfterReadErrorSeconds);
}

}  // namespace

std::optional<Fd> lockDeviceDirectory(const std::string& deviceDir, Console& console,
                                      Console& errors, Clock& clock) {
  while (true) {
    Result<Fd> lock = lockDirectory(deviceDir);
    if (lock) return std::move(*lock);
    if (lock.error().code == EWOULDBLOCK) {
      errors.write("另一个 ota-agent 正在管理 " + deviceDir + "，退出\n");
      return std::nullopt;
    }
    if (!waitAfterFailedRead(lock.error(), console, clock)) return std::nullopt;
  }
}

std::optional<std::string> waitForDeviceIdentity(const std::string& filePath, Console& console,
                                                 Clock& clock) {
  while (true) {
    Result<std::string> content = readWholeFile(filePath);
    if (!content) {
      if (!waitAfterFailedRead(content.error(), console, clock)) return std::nullopt;
      continue;
    }
    if (content->empty()) {
      console.write("文件为空，等待10s后重试...\n");
      if (!clock.waitSeconds(kRetryAfterEmptySeconds)) return std::nullopt;
      continue;
    }
    console.printLine({"成功读取文件内容:", *content});
    return std::move(*content);
  }
}

}  // namespace ota
