#include "store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <memory>

namespace ota {

namespace {

// Large enough for the disk to set the pace of a copy, small beside the memory
// of any device.
constexpr size_t kCopyBufferBytes = 256 * 1024;

// Flushes and closes a file just written.
Status syncAndClose(Fd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return std::unexpected(osError("sync", path, errno));
  if (fd.close() != 0) return std::unexpected(osError("close", path, errno));
  return {};
}

}  // namespace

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
    Result<size_t> n = readSome(fd.get(), buffer, sizeof buffer, path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  return content;
}

Status writeWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  if (auto ok = checkPath(path); !ok) return ok;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(osError("open", path, errno));
  if (Status written = writeAll(fd.get(), content, path); !written) return written;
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
  Result<size_t> n = readSome(in.get(), buffer.get(), kCopyBufferBytes, src);
  if (!n) return std::unexpected(n.error());
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(osError("open", dst, errno));
  while (*n > 0) {
    if (Status written = writeAll(out.get(), std::string_view(buffer.get(), *n), dst); !written) {
      return written;
    }
    n = readSome(in.get(), buffer.get(), kCopyBufferBytes, src);
    if (!n) return std::unexpected(n.error());
  }
  return syncAndClose(out, dst);
}

std::string replacementPath(const std::string& path) { return path + ".tmp"; }

Status replaceWholeFile(const std::string& path, std::string_view content) {
  if (auto ok = checkPath(path); !ok) return ok;
  const std::string tempPath = replacementPath(path);

  struct stat existing;
  bool replacing = ::stat(path.c_str(), &existing) == 0;

  // A leftover from an interrupted write would keep its own mode; start afresh.
  ::unlink(tempPath.c_str());
  Fd fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(osError("open", tempPath, errno));
  // The mode is set before the content is flushed, so the flush covers it too.
  bool modeSet = !replacing || ::fchmod(fd.get(), existing.st_mode & 07777) == 0;
  int chmodErrno = errno;
  fd.close();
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
