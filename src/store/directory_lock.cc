/*
 * Takes an advisory flock on a directory and returns the descriptor that owns it.
 */
#include "store/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>

namespace ota {

Result<Fd> lockDirectory(const std::string& path) {
  Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return std::unexpected(osError("open", path, errno));
  int locked;
  // Only a signal's interruption is retried; a lock held elsewhere fails at once.
  do {
    locked = ::flock(directory.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return std::unexpected(osError("lock", path, errno));
  return directory;
}

}  // namespace ota
