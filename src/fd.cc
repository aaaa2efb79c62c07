/*
 * Owns descriptors and wraps the read and write system calls. The raw loops leave errno to the
 * caller; the overloads with a path turn it into an Error at once, before another call can change
 * it.
 */
#include "fd.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace ota {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// fd_ becomes -1 before the system call, so the destructor won't close that number again, even
// after a failure.
int Fd::close() { return ::close(std::exchange(fd_, -1)); }

Error osError(std::string_view operation, std::string_view path, int errnoValue) {
  std::string message(operation);
  message += ' ';
  message.append(path);
  message += ": ";
  message += std::strerror(errnoValue);
  return Error{std::move(message), errnoValue};
}

ssize_t readSome(int fd, char* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Result<std::size_t> readSome(int fd, char* buffer, std::size_t size, std::string_view path) {
  ssize_t n = readSome(fd, buffer, size);
  if (n < 0) return std::unexpected(osError("read", path, errno));
  return static_cast<std::size_t>(n);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes 3 of 10 bytes leaves the last 7 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status writeAll(int fd, std::string_view bytes, std::string_view path) {
  if (!writeAll(fd, bytes)) return std::unexpected(osError("write", path, errno));
  return {};
}

}  // namespace ota
