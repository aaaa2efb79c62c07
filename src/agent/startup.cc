#include "agent/startup.h"

#include <cerrno>

#include "store/file_io.h"

namespace ota {

namespace {

constexpr std::int64_t kRetryAfterMissingSeconds = 10;
constexpr std::int64_t kRetryAfterEmptySeconds = 10;
constexpr std::int64_t kRetryAfterReadErrorSeconds = 60;

}  // namespace

std::optional<std::string> waitForDeviceIdentity(const std::string& filePath, Console& console,
                                                 Clock& clock) {
  while (true) {
    Result<std::string> content = readWholeFile(filePath);
    if (!content) {
      if (content.error().code == ENOENT) {
        console.write("文件不存在，等待10s后重试...\n");
        if (!clock.waitSeconds(kRetryAfterMissingSeconds)) return std::nullopt;
      } else {
        console.write("读取文件时出错: " + content.error().message + "，等待1分钟后重试...\n");
        if (!clock.waitSeconds(kRetryAfterReadErrorSeconds)) return std::nullopt;
      }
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
