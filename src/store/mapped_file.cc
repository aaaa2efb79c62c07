/*
 * Maps whole regular files into memory, either an existing one for reading or a new one of fixed
 * size for writing. Both ways open the file and settle its size first, then share one mapping step
 * that hands descriptor and mapping to a single movable owner. Only finish() flushes and reports
 * errors; destruction merely unmaps.
 */
#include "store/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "store/file_io.h"

namespace ota {

Result<MappedFile> MappedFile::openForReading(const std::string& path) {
  if (Status valid = checkPath(path); !valid) return std::unexpected(valid.error());
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(osError("open", path, errno));
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return std::unexpected(osError("stat", path, errno));
  // A directory also opens with O_RDONLY, and only a regular file's st_size is sure to be a length
  // that can be mapped.
  if (!S_ISREG(info.st_mode)) return fail("open " + path + ": not a regular file");
  return map(std::move(file), path, static_cast<std::size_t>(info.st_size), false);
}

Result<MappedFile> MappedFile::create(const std::string& path, std::uint64_t size, mode_t mode) {
  if (Status valid = checkPath(path); !valid) return std::unexpected(valid.error());
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file.valid()) return std::unexpected(osError("open", path, errno));
  // posix_fallocate refuses a length of 0 with EINVAL. For other sizes it also extends the
  // truncated file, so the mapping has no pages past its end.
  if (size > 0) {
    // Returns the error rather than setting errno.
    if (int error = ::posix_fallocate(file.get(), 0, static_cast<off_t>(size)); error != 0) {
      return std::unexpected(osError("allocate", path, error));
    }
  }
  return map(std::move(file), path, static_cast<std::size_t>(size), true);
}

Result<MappedFile> MappedFile::map(Fd file, std::string path, std::size_t size, bool writable) {
  // An empty file cannot be mapped, and needs no mapping.
  if (size == 0) return MappedFile(std::move(file), std::move(path), nullptr, 0);
  // Writes reach the file only through MAP_SHARED; under MAP_PRIVATE they would stay in this
  // process's copies and finish() would flush none of them.
  void* data = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                      writable ? MAP_SHARED : MAP_PRIVATE, file.get(), 0);
  if (data == MAP_FAILED) return std::unexpected(osError("map", path, errno));
  return MappedFile(std::move(file), std::move(path), static_cast<char*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first, since munmap needs the address and size overwritten below.
    unmap();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  // Null for an empty file and after an earlier unmap, so the destructor may follow finish().
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// Whatever the result, bytes() and writable() are empty afterwards and pointers taken from them
// are dead.
Status MappedFile::finish() {
  // The pages written through the mapping are the file's: the flush takes them.
  unmap();
  if (::fsync(file_.get()) != 0) return std::unexpected(osError("sync", path_, errno));
  if (file_.close() != 0) return std::unexpected(osError("close", path_, errno));
  return {};
}

}  // namespace ota
