/*
 * Both functions return a checkPath failure before touching the file system, then sort errno:
 * ENOENT is an ordinary outcome, any other value becomes an osError naming the path.
 */
#include "store/path_state.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "store/file_io.h"

namespace ota {

Result<bool> pathExists(const std::string& path) {
  if (auto ok = checkPath(path); !ok) return std::unexpected(ok.error());
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone reads as missing.
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(osError("stat", path, errno));
}

Status removeIfPresent(const std::string& path) {
  if (auto ok = checkPath(path); !ok) return ok;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(osError("remove", path, errno));
}

}  // namespace ota
