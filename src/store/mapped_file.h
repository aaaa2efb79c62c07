// A whole file mapped into memory. Its pages belong to the page cache, not to
// the process, so a file of any size costs the process none of its own memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "fd.h"

namespace ota {

class MappedFile {
 public:
  // The file at path, read only. It must not shrink while it is mapped.
  static Result<MappedFile> openForReading(const std::string& path);
  // A file of size bytes at path (created with mode, less the umask, or
  // truncated), writable, its blocks allocated first: a write into a mapped
  // block that the file system then has no room for would end the process.
  static Result<MappedFile> create(const std::string& path, std::uint64_t size, mode_t mode);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }
  // Only of a file made by create().
  std::span<char> writable() { return {data_, size_}; }
  // Unmaps the file, flushes it to the disk and closes it: what was written
  // survives a power cut right after.
  Status finish();

 private:
  MappedFile(Fd file, std::string path, char* data, std::size_t size)
      : file_(std::move(file)), path_(std::move(path)), data_(data), size_(size) {}
  static Result<MappedFile> map(Fd file, std::string path, std::size_t size, bool writable);
  void unmap();

  Fd file_;
  std::string path_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ota
