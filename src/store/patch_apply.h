// Making a package from a zstd patch and the executable it was made against.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "store/disk_space.h"
#include "store/download.h"

namespace ota {

// Decodes the patch at patchPath (zstd_patch.h) against the file at basePath
// into outputPath (created 0666, less the umask, or truncated; its blocks
// allocated first), hashed as it is produced, like a download, and flushed to
// the disk. The three files are mapped, not read into memory: applying costs
// the process a fixed few hundred KiB whatever their sizes. A result over
// bound bytes (0: none) is refused before anything is written, and so is one
// that would take the free space of outputPath's file system below reserve.
// A failure of the patch reads "patch <patchPath>: <why>"; one of a file, the
// system's reason with its path. On a failure outputPath may hold part of a
// result.
Result<DownloadedFile> applyPatch(const std::string& basePath, const std::string& patchPath,
                                  const std::string& outputPath, std::uint64_t bound,
                                  DiskReserve reserve = {}, bool withBlake2b = false);

}  // namespace ota
