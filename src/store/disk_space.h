// The free space a download must leave on the file system that holds its file,
// so that a package (or a server that lies about its length) cannot fill the
// device's disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error.h"

namespace ota {

// The space that must stay available: the larger of `bytes` and `percent` of
// the file system's size. Zero and zero: no reserve, and no look at the space.
struct DiskReserve {
  std::uint64_t bytes = 0;
  unsigned percent = 0;

  bool enabled() const { return bytes > 0 || percent > 0; }
};

// "<n> 字节", with the MiB it makes when it is a whole number of them (or the KiB,
// below one MiB).
std::string bytesText(std::uint64_t bytes);

// Keeps the writes into one file from taking the space of its file system
// below the reserve. It looks at the space (statvfs) before a body begins and
// again whenever the bytes written since the last look could have used up the
// room left then, and at least every 8 MiB (other programs write too). Bytes
// handed to the file that have no room in it yet (still on their way through
// a ring) count as taken. A failure says how much is available, kept and
// still to come.
class ReserveWatch {
 public:
  ReserveWatch(std::string path, DiskReserve reserve);

  // Before a body begins; coming: how many bytes it brings, when it says;
  // held: the bytes handed to the file so far.
  Status expect(std::optional<std::uint64_t> coming, std::uint64_t held);
  // Before bytes more are written.
  Status adding(std::size_t bytes, std::uint64_t held);

 private:
  // Fails unless needed bytes fit above the reserve; sets the next look.
  Status look(std::uint64_t needed, bool told, std::uint64_t held);

  std::string path_;
  DiskReserve reserve_;
  std::uint64_t sinceLook_ = 0;
  std::uint64_t allowance_ = 0;  // bytes that may be written before the next look
};

}  // namespace ota
