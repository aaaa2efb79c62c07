#include "store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace ota {

namespace {

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result, for writes whose close may fail.
  int release() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace

Error osError(std::string_view operation, std::string_view path, int errnoValue) {
  std::string message(operation);
  message += ' ';
  message.append(path);
  message += ": ";
  message += std::strerror(errnoValue);
  return Error{std::move(message), errnoValue};
}

Status checkPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    std::string shown;
    for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return fail("invalid path " + shown + ": contains a NUL byte", EINVAL);
  }
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  if (auto ok = checkPath(path); !ok) return std::unexpected(ok.error());
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(osError("open", path, errno));
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Status writeWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  if (auto ok = checkPath(path); !ok) return ok;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(osError("open", path, errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path, errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(osError("sync", path, errno));
  if (fd.release() != 0) return std::unexpected(osError("close", path, errno));
  return {};
}

Status replaceWholeFile(const std::string& path, std::string_view content) {
  if (auto ok = checkPath(path); !ok) return ok;
  const std::string tempPath = path + ".tmp";

  struct stat existing;
  bool replacing = ::stat(path.c_str(), &existing) == 0;

  // A leftover from an interrupted write would keep its own mode; start afresh.
  ::unlink(tempPath.c_str());
  int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(osError("open", tempPath, errno));
  // The mode is set before the content is flushed, so the flush covers it too.
  bool modeSet = !replacing || ::fchmod(fd, existing.st_mode & 07777) == 0;
  int chmodErrno = errno;
  ::close(fd);
  if (!modeSet) {
    ::unlink(tempPath.c_str());
    return std::unexpected(osError("chmod", tempPath, chmodErrno));
  }
  if (auto written = writeWholeFile(tempPath, content, 0644); !written) {
    ::unlink(tempPath.c_str());
    return written;
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    Error error = osError("rename", tempPath + " " + path, errno);
    ::unlink(tempPath.c_str());
    return std::unexpected(error);
  }
  // The new file is in place; a failed flush of its directory cannot undo that.
  (void)syncDirectory(parentDirectory(path));
  return {};
}

Status removeFileDurably(const std::string& path) {
  if (auto ok = checkPath(path); !ok) return ok;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(osError("remove", path, errno));
  }
  return syncDirectory(parentDirectory(path));
}

Status syncDirectory(const std::string& path) {
  if (auto ok = checkPath(path); !ok) return ok;
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(osError("open", path, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(osError("sync", path, errno));
  return {};
}

Status makeDirectories(const std::string& path, mode_t mode) {
  if (auto ok = checkPath(path); !ok) return ok;
  if (path.empty()) return std::unexpected(osError("mkdir", path, ENOENT));
  // Every prefix that ends before a slash, then the whole path.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = path.substr(0, end);
    bool last = end == std::string::npos;
    if (!part.empty() && part.back() != '/') {
      if (::mkdir(part.c_str(), mode) != 0) {
        int mkdirErrno = errno;
        struct stat info;
        // An existing directory (or a link to one) is fine; anything else stops here.
        if (mkdirErrno != EEXIST) return std::unexpected(osError("mkdir", part, mkdirErrno));
        if (::stat(part.c_str(), &info) != 0) return std::unexpected(osError("mkdir", part, errno));
        if (!S_ISDIR(info.st_mode)) return std::unexpected(osError("mkdir", part, ENOTDIR));
      }
    }
    if (last) break;
  }
  return {};
}

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace ota
