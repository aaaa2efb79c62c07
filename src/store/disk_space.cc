/*
 * Guards a reserve of free space without a system call per write: look() measures the room above
 * the reserve and turns it into an allowance, which adding() spends until a write would exceed it.
 * expect() forces a look before a body begins. With no reserve, both succeed without looking.
 */
#include "store/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fd.h"

namespace ota {

namespace {

// The most written between two looks at the space, whatever the room.
constexpr std::uint64_t kLookEvery = 8 << 20;

}  // namespace

std::string bytesText(std::uint64_t bytes) {
  std::string text = std::to_string(bytes) + " 字节";
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) {
    text += "（" + std::to_string(bytes / kMiB) + " MiB）";
  } else if (bytes >= kKiB && bytes < kMiB && bytes % kKiB == 0) {
    text += "（" + std::to_string(bytes / kKiB) + " KiB）";
  }
  return text;
}

ReserveWatch::ReserveWatch(std::string path, DiskReserve reserve)
    : path_(std::move(path)), reserve_(reserve) {}

Status ReserveWatch::expect(std::optional<std::uint64_t> coming, std::uint64_t held) {
  if (!reserve_.enabled()) return {};
  // An unknown length needs 0 bytes, so this look cannot find too little room but still renews the
  // allowance.
  return look(coming.value_or(0), coming.has_value(), held);
}

Status ReserveWatch::adding(std::size_t bytes, std::uint64_t held) {
  if (!reserve_.enabled()) return {};
  // The allowance starts at 0, so a first non-empty write looks even without expect().
  if (sinceLook_ + bytes > allowance_) {
    if (Status fits = look(bytes, false, held); !fits) return fits;
  }
  sinceLook_ += bytes;
  return {};
}

Status ReserveWatch::look(std::uint64_t needed, bool told, std::uint64_t held) {
  struct statvfs space {};
  if (::statvfs(path_.c_str(), &space) != 0) {
    return std::unexpected(osError("statvfs", path_, errno));
  }
  struct stat file {};
  if (::stat(path_.c_str(), &file) != 0) return std::unexpected(osError("stat", path_, errno));
  const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  const std::uint64_t size = static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
  // Dividing first keeps size * percent from overflowing; the remainder term restores the rest:
  // 1050 at 5 percent gives 50 + 2 = 52.
  const std::uint64_t share = size / 100 * reserve_.percent + size % 100 * reserve_.percent / 100;
  const std::uint64_t kept = std::max(reserve_.bytes, share);
  // What was handed to the file and has no room in it yet will take some.
  const std::uint64_t allocated = static_cast<std::uint64_t>(file.st_blocks) * 512;
  // The values are unsigned, so both subtractions are guarded against wrapping below zero.
  const std::uint64_t pending = held > allocated ? held - allocated : 0;
  const std::uint64_t room = available > kept + pending ? available - kept - pending : 0;
  if (needed > room) {
    std::string message =
        "文件系统可用空间不足: 可用 " + bytesText(available) + "，须保留 " + bytesText(kept);
    if (told) message += "，下载还需 " + bytesText(needed);
    return fail(message);
  }
  sinceLook_ = 0;
  // With 3 MiB of room the next look comes within 3 MiB.
  allowance_ = std::min(room, kLookEvery);
  return {};
}

}  // namespace ota
