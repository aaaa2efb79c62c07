/*
 * Turns a patch into a package in stages, each of which returns its error at once. The size
 * announced by the patch is checked first, since it decides both the room to ask for and the
 * length of the output mapping. Decoding then fills that mapping and hands each piece to the
 * digests, so the result is not read back to be hashed.
 */
#include "store/patch_apply.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "fd.h"
#include "store/file_digest.h"
#include "store/mapped_file.h"
#include "store/md5.h"
#include "store/zstd_patch.h"

namespace ota {

namespace {

constexpr mode_t kPackageMode = 0666;

std::unexpected<Error> patchFailure(const std::string& patchPath, const Error& why) {
  return fail("patch " + patchPath + ": " + why.message);
}

// Whether a result of size bytes at path leaves the reserve free, as a
// download's announced length must; the file is emptied first, so that what
// it held does not count.
Status leavesReserve(const std::string& path, std::uint64_t size, DiskReserve reserve) {
  if (!reserve.enabled()) return {};
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPackageMode));
  if (!file.valid()) return std::unexpected(osError("open", path, errno));
  return ReserveWatch(path, reserve).expect(size, 0);
}

}  // namespace

Result<DownloadedFile> applyPatch(const std::string& basePath, const std::string& patchPath,
                                  const std::string& outputPath, std::uint64_t bound,
                                  DiskReserve reserve, bool withBlake2b) {
  // Zero becomes the largest value, so patchedSize and decodePatch need no case for "no bound".
  if (bound == 0) bound = std::numeric_limits<std::uint64_t>::max();
  Result<MappedFile> patch = MappedFile::openForReading(patchPath);
  if (!patch) return std::unexpected(patch.error());
  Result<std::uint64_t> size = patchedSize(patch->bytes(), bound);
  if (!size) return patchFailure(patchPath, size.error());
  Result<MappedFile> base = MappedFile::openForReading(basePath);
  if (!base) return std::unexpected(base.error());
  // Must come before create, which allocates the blocks: with 500000 bytes free and a result of
  // 320000, a check made afterwards would find 180000 free and count the result a second time.
  if (Status room = leavesReserve(outputPath, *size, reserve); !room) {
    return std::unexpected(room.error());
  }
  Result<MappedFile> output = MappedFile::create(outputPath, *size, kPackageMode);
  if (!output) return std::unexpected(output.error());

  Md5Stream md5(outputPath);
  std::optional<DigestStream> blake2b;
  if (withBlake2b) blake2b.emplace(outputPath, DigestKind::kBlake2b512);
  Status decoded = decodePatch(base->bytes(), patch->bytes(), output->writable(), bound,
                               [&](std::string_view piece) {
                                 md5.add(piece);
                                 if (blake2b) blake2b->add(piece);
                               });
  if (!decoded) return patchFailure(patchPath, decoded.error());
  // The digests are handed out only once the flush succeeded, so a result never describes a file
  // that failed to reach the disk.
  if (Status flushed = output->finish(); !flushed) return std::unexpected(flushed.error());
  DownloadedFile made{.md5 = md5.text()};
  if (blake2b) made.blake2b = blake2b->text();
  return made;
}

}  // namespace ota
