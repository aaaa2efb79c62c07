#include "store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ota {

namespace {

// Large enough for the disk to set the pace of a copy, small beside the memory
// of any device.
constexpr size_t kCopyBufferBytes = 256 * 1024;

// Reads up to size bytes, retried when a signal interrupts it; -1 with errno on failure.
ssize_t readSome(int fd, char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes all of content; false with errno on failure.
bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Flushes and closes a file just written.
Status syncAndClose(Fd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return std::unexpected(osError("sync", path, errno));
  if (fd.release() != 0) return std::unexpected(osError("close", path, errno));
  return {};
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int result = ::close(fd_);
  fd_ = -1;
  return result;
}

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
    ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(osError("read", path, errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Status writeWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  if (auto ok = checkPath(path); !ok) return ok;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(osError("open", path, errno));
  if (!writeAll(fd.get(), content)) return std::unexpected(osError("write", path, errno));
  return syncAndClose(fd, path);
}

Status copyWholeFile(const std::string& src, const std::string& dst, mode_t mode) {
  if (auto ok = checkPath(src); !ok) return ok;
  if (auto ok = checkPath(dst); !ok) return ok;
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(osError("open", src, errno));
  std::unique_ptr<char[]> buffer(new char[kCopyBufferBytes]);
  // The first piece is read before dst is opened: a source that cannot be read
  // at all (a directory) leaves no empty destination behind.
  ssize_t n = readSome(in.get(), buffer.get(), kCopyBufferBytes);
  if (n < 0) return std::unexpected(osError("read", src, errno));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(osError("open", dst, errno));
  while (n > 0) {
    if (!writeAll(out.get(), std::string_view(buffer.get(), static_cast<size_t>(n)))) {
      return std::unexpected(osError("write", dst, errno));
    }
    n = readSome(in.get(), buffer.get(), kCopyBufferBytes);
    if (n < 0) return std::unexpected(osError("read", src, errno));
  }
  return syncAndClose(out, dst);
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
