/*
 * Mounts a size-limited tmpfs on construction and detaches it on destruction; a failed mount only
 * records a reason, leaving the test to decide.
 */
#include "support/tmpfs_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace ota::testing {

TmpfsMount::TmpfsMount(std::string path, size_t bytes) : path_(std::move(path)) {
  if (::geteuid() != 0) {
    reason_ = "mounting a tmpfs needs root";
    return;
  }
  // Not checked: if the directory is missing, the mount below fails and supplies the reason.
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    reason_ = "mount tmpfs on " + path_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH detaches even while files there are still open; mounted_ skips mounts this object
  // never made.
  if (mounted_ && ::umount2(path_.c_str(), MNT_DETACH) != 0) {
    ADD_FAILURE() << "umount " << path_ << ": " << std::strerror(errno);
  }
}

}  // namespace ota::testing
