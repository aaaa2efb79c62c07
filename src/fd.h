// An owned file descriptor and the byte loops over one: a read or write that a
// signal interrupts, or that moves fewer bytes than asked, goes on, and a
// failure names the file ("write /a/b: No space left on device").
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string_view>

#include "error.h"

namespace ota {

// Closes its descriptor on every path; -1 holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and returns close's result (0, or -1 with errno), for a file
  // just written, whose close may report a failed write; holds none after.
  int close();

 private:
  int fd_ = -1;
};

// "<operation> <path>: <reason of errno>"
Error osError(std::string_view operation, std::string_view path, int errnoValue);

// Reads up to size bytes: the count, 0 at the end, -1 with errno on failure.
ssize_t readSome(int fd, char* buffer, std::size_t size);
// The same, failing "read <path>: <reason>".
Result<std::size_t> readSome(int fd, char* buffer, std::size_t size, std::string_view path);

// Writes all of bytes: false with errno on failure.
bool writeAll(int fd, std::string_view bytes);
// The same, failing "write <path>: <reason>".
Status writeAll(int fd, std::string_view bytes, std::string_view path);

}  // namespace ota
