#include "store/version_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "store/file_io.h"

namespace ota {

Result<std::string> readVersionFromConf(const std::string& confPath) {
  Result<std::string> content = readWholeFile(confPath);
  if (!content && content.error().code == ENOENT) return std::string();
  return content;
}

// The record is replaced by a rename, never rewritten in place: a power cut then
// leaves either the old version or the new one, not an empty or partial file.
Status writeVersionToConf(const std::string& confPath, std::string_view version) {
  if (auto ok = checkPath(confPath); !ok) return ok;
  const std::string tempPath = confPath + ".tmp";

  struct stat existing;
  bool hadRecord = ::stat(confPath.c_str(), &existing) == 0;

  // A leftover from an interrupted write would keep its own mode; start afresh.
  ::unlink(tempPath.c_str());
  int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(osError("open", tempPath, errno));
  // The mode is set before the content is flushed, so the flush covers it too.
  bool modeSet = !hadRecord || ::fchmod(fd, existing.st_mode & 07777) == 0;
  int chmodErrno = errno;
  ::close(fd);
  if (!modeSet) {
    ::unlink(tempPath.c_str());
    return std::unexpected(osError("chmod", tempPath, chmodErrno));
  }
  if (auto written = writeWholeFile(tempPath, version, 0644); !written) {
    ::unlink(tempPath.c_str());
    return written;
  }
  if (::rename(tempPath.c_str(), confPath.c_str()) != 0) {
    Error error = osError("rename", tempPath + " " + confPath, errno);
    ::unlink(tempPath.c_str());
    return std::unexpected(error);
  }
  // The new record is in place; a failed flush of its directory cannot undo that.
  (void)syncDirectory(parentDirectory(confPath));
  return {};
}

}  // namespace ota
