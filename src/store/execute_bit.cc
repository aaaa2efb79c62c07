/*
 * Checks and changes one open descriptor, so a rename of the path midway cannot redirect the chmod
 * to another file. Errors pass up as a Status, and permiss prefixes them or prints success.
 */
#include "store/execute_bit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/file_io.h"

namespace ota {

Status addExecuteBits(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(osError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return fail(path + " 不是普通文件", EINVAL);
  // The mask keeps setuid, setgid and sticky, because fchmod replaces them along with the
  // permissions: 04644 ends as 04755.
  const mode_t mode = info.st_mode & 07777;
  // Shifting right by two moves each read bit onto its class's execute bit: 0640 gives 0440 >> 2 =
  // 0110, hence 0750. S_IXUSR is added even without owner read, so 0200 becomes 0300.
  const mode_t wanted = mode | S_IXUSR | ((mode & 0444) >> 2);
  if (wanted == mode) return {};
  // Root may change any file; the agent changes only its own.
  if (info.st_uid != ::geteuid()) {
    return fail("文件 " + path + " 不属于本账户（所有者 uid " + std::to_string(info.st_uid) +
                    "，本账户 uid " + std::to_string(::geteuid()) + "），无法设置可执行权限",
                EPERM);
  }
  if (::fchmod(fd, wanted) != 0) return std::unexpected(osError("chmod", path, errno));
  return {};
}

Status setExecuteBits(const std::string& path) {
  if (Status valid = checkPath(path); !valid) return valid;
  // O_NONBLOCK: a FIFO put in the executable's place must not hold the agent.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail(path + " 是符号链接，不跟随链接设置可执行权限", ELOOP);
    return std::unexpected(osError("open", path, errno));
  }
  return addExecuteBits(fd.get(), path);
}

Status permiss(Console& console, const std::string& executablePath) {
  if (Status made = setExecuteBits(executablePath); !made) {
    return fail("执行命令出错: " + made.error().message, made.error().code);
  }
  console.printLine({"命令执行成功"});
  return {};
}

}  // namespace ota
