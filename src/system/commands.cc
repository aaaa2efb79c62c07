/*
 * Stops or restarts a unit and reboots the machine, each as one sudo command run by a shared
 * helper that turns the outcome into a printed line or an error.
 */
#include "system/commands.h"

#include <string>
#include <utility>
#include <vector>

#include "system/subprocess.h"

namespace ota {

namespace {

// Runs "sudo" with args within limits; on success prints successLine, otherwise
// fails with failurePrefix + what went wrong + outputLabel + the command's output.
Status runPrivileged(Console& console, const ProcessLimits& limits, std::vector<std::string> args,
                     std::string_view successLine, std::string_view failurePrefix,
                     std::string_view outputLabel) {
  args.insert(args.begin(), "sudo");
  ProcessResult ran = runProcess(args, limits);
  if (!ran.ok()) {
    Error failed{std::string(failurePrefix) + ran.failure + std::string(outputLabel) + ran.output};
    // Lets the caller tell a command ended at its time limit, whose job may still go on, from one
    // that failed by itself.
    failed.timedOut = ran.timedOut;
    return std::unexpected(std::move(failed));
  }
  // Reached only on success, when the command's own output is dropped.
  console.printLine({successLine});
  return {};
}

}  // namespace

Status stopCarStartService(Console& console, const std::string& unit, const ProcessLimits& limits) {
  return runPrivileged(console, limits, {"systemctl", "stop", unit}, "成功停止 " + unit,
                       "停止服务失败: ", ", 输出: ");
}

Status startCarStartService(Console& console, const std::string& unit,
                            const ProcessLimits& limits) {
  // restart also starts a unit that is stopped, and a unit still running is started afresh, where
  // start would leave it alone.
  return runPrivileged(console, limits, {"systemctl", "restart", unit}, "成功启动 " + unit,
                       "启动服务失败: ", ", 输出: ");
}

Status execReboot(Console& console, const ProcessLimits& limits) {
  return runPrivileged(console, limits, {"reboot"}, "重启命令已执行", "执行重启失败: ", ", 输出: ");
}

}  // namespace ota
