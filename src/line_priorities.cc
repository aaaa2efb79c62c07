#include "line_priorities.h"

#include <array>

namespace ota {

namespace {

constexpr Priority kError = Priority::kError;
constexpr Priority kWarning = Priority::kWarning;
constexpr Priority kInfo = Priority::kInfo;

// A new line gets its row here, with its priority, and its row in
// docs/behaviour.md's table of lines with the same priority. A line is written
// as its call site builds it: <why> stands for the failure's whole message,
// whatever an operation below put into it. The first row a line matches
// counts, so a row comes before any looser one that would also match.
constexpr std::array kAgentLines = std::to_array<LinePriority>({
    // The repair at start.
    {"检测到未完成的更新（已安装版本: <installed>，目标版本: <answered>），正在恢复", kWarning},
    {"读取更新记录出错: <why>", kError},
    {"文件 <main> 不存在，已从备份恢复", kWarning},
    {"文件 <main> 不存在，无法从备份恢复: <why>", kError},
    {"无法确认文件 <main> 是目标版本，不予采用: <why>", kWarning},
    // The identity, and the device directory's lock.
    {"文件不存在，等待10s后重试...", kInfo},
    {"文件为空，等待10s后重试...", kInfo},
    {"读取文件时出错: <why>，等待1分钟后重试...", kInfo},
    {"成功读取文件内容: <identity>", kInfo},
    {"另一个 ota-agent 正在管理 <directory>，退出", kWarning},
    // The polling loop.
    {"读取版本号配置文件出错: <why>", kWarning},
    {"发送请求失败: <why>", kInfo},
    {"请求出错，状态码: <status>, 错误信息: <record>", kInfo},
    {"版本号相同，无需下载", kInfo},
    {"服务器应答中没有版本号，跳过更新", kWarning},
    {"服务器应答中没有下载地址，跳过更新", kWarning},
    {"服务器应答中的版本号不能用作备份文件名，跳过更新", kWarning},
    {"读取发布纪元失败: <why>", kWarning},
    {"服务器应答中的签名无效，跳过更新: <why>", kWarning},
    // The update.
    {"版本 <version> 未能运行，已回滚过，跳过更新", kWarning},
    {"设备正忙，推迟更新: <who>: <why>", kWarning},
    {"无法读取阻止锁，继续: <why>", kWarning},
    {"文件 <main> 已是目标版本，已写入版本号", kInfo},
    {"写入更新记录出错，未开始更新: <why>", kWarning},
    {"成功停止 carstart.service", kInfo},
    {"停止 carstart.service 失败: <why>", kWarning},
    {"检查文件 <main> 时出错: <why>", kError},
    {"备份当前版本文件失败: <why>", kError},
    {"文件 <main> 不存在，跳过备份", kWarning},
    {"下载中断，从第 <bytes> 字节继续: <why>", kInfo},
    {"下载文件失败: <why>", kError, kWarning},
    {"增量更新失败，改为下载完整文件: <why>", kWarning},
    {"下载成功", kInfo},
    {"计算文件 MD5 值失败: <why>", kError, kWarning},
    {"MD5 检验失败，期望的 MD5 值: <md5>，实际的 MD5 值: <md5>", kError, kWarning},
    {"MD5 检验通过", kInfo},
    {"签名检验通过，密钥 <KEYID>", kInfo},
    {"签名检验失败: <why>", kError, kWarning},
    {"已将临时文件 <main.tmp> 转为正式文件 <main>", kInfo},
    {"替换正式文件失败: <why>", kError},
    {"命令执行成功", kInfo},
    {"设置可执行权限失败: <why>", kError},
    {"成功启动 carstart.service", kInfo},
    {"启动 carstart.service 失败: <why>", kError},
    {"carstart.service 未能在新版本上持续运行: <why>", kError},
    {"回滚备份失败: <why>", kError},
    {"删除临时文件失败: <why>", kWarning},
    {"写入版本号配置文件出错: <why>", kError},
    {"写入发布纪元失败: <why>", kError},
    {"删除更新记录出错: <why>", kWarning},
    {"设备正忙，推迟重启: <who>: <why>", kWarning},
    {"准备重启系统...", kInfo},
    {"重启命令已执行", kInfo},
    {"执行重启命令失败: <why>", kWarning},
    // Asked to stop (a download abandoned so is a failed download).
    {"收到 <signal>，放弃更新", kWarning},
    {"收到 <signal>，跳过重启", kWarning},
    // Standard error.
    {"<time> WARN ota-agent: Cannot unmarshal response body: <why>", kWarning},
    {"ota-agent: <what>", kError},
});

// The length of the placeholder "<...>" at the start of text, or 0 when there is none.
std::size_t placeholderAt(std::string_view text) {
  if (!text.starts_with('<')) return 0;
  const std::size_t end = text.find_first_of("<>", 1);
  return end != std::string_view::npos && text[end] == '>' && end > 1 ? end + 1 : 0;
}

// The fixed text of pattern from its start up to its first placeholder.
std::string_view fixedPart(std::string_view pattern) {
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (placeholderAt(pattern.substr(at)) != 0) return pattern.substr(0, at);
  }
  return pattern;
}

}  // namespace

std::span<const LinePriority> agentLines() { return kAgentLines; }

bool matchesLine(std::string_view pattern, std::string_view message) {
  // The fixed text before the first placeholder starts the message.
  std::string_view fixed = fixedPart(pattern);
  if (!message.starts_with(fixed)) return false;
  if (fixed.size() == pattern.size()) return message.size() == fixed.size();
  message.remove_prefix(fixed.size());
  pattern.remove_prefix(fixed.size());
  // Then each placeholder takes the shortest text after which the next fixed
  // part follows; the last fixed part must end the message.
  while (!pattern.empty()) {
    pattern.remove_prefix(placeholderAt(pattern));
    fixed = fixedPart(pattern);
    pattern.remove_prefix(fixed.size());
    if (pattern.empty()) return message.ends_with(fixed);
    const std::size_t at = message.find(fixed);
    if (at == std::string_view::npos) return false;
    message.remove_prefix(at + fixed.size());
  }
  return true;
}

const LinePriority* lineOf(std::string_view message) {
  for (const LinePriority& entry : kAgentLines) {
    if (matchesLine(entry.line, message)) return &entry;
  }
  return nullptr;
}

}  // namespace ota
