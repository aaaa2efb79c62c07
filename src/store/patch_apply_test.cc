#include "store/patch_apply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/file_digest.h"
#include "store/md5.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"
#include "support/zstd_patches.h"

namespace ota {
namespace {

using testing::exists;
using testing::makePatch;
using testing::pseudoRandomBytes;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr std::uint64_t kBound = 1 << 20;

// An executable and the next release of it: mostly the same bytes.
struct Releases {
  std::string old = pseudoRandomBytes(300'000, 1);
  std::string fresh = [this] {
    std::string next = old;
    next.replace(1000, 5000, pseudoRandomBytes(5000, 2));
    next += pseudoRandomBytes(20'000, 3);
    return next;
  }();
};

class ApplyPatch : public ::testing::Test {
 protected:
  ApplyPatch() { writeFile(base_, releases_.old); }

  Result<DownloadedFile> apply(const std::string& patch, std::uint64_t bound = kBound,
                               bool withBlake2b = false) {
    writeFile(patchPath_, patch);
    return applyPatch(base_, patchPath_, output_, bound, {}, withBlake2b);
  }

  Releases releases_;
  TempDir dir_;
  std::string base_ = dir_ / "main";
  std::string patchPath_ = dir_ / "main.patch";
  std::string output_ = dir_ / "main.tmp";
};

TEST_F(ApplyPatch, MakesTheReleaseHashedAsItIsWritten) {
  const std::string patch = makePatch(releases_.old, releases_.fresh);
  // What the patch is for: far fewer bytes than the release.
  ASSERT_LT(patch.size() * 5, releases_.fresh.size());

  Result<DownloadedFile> made = apply(patch, kBound, true);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(readFile(output_), releases_.fresh);
  ASSERT_TRUE(made->md5);
  EXPECT_EQ(*made->md5, *calculateFileMD5(output_));
  ASSERT_TRUE(made->blake2b && *made->blake2b);
  EXPECT_EQ(**made->blake2b, *calculateFileDigest(output_, DigestKind::kBlake2b512));
  EXPECT_EQ(readFile(base_), releases_.old) << "the reference is only read";
}

// Every way a patch can fail to make the package: the failure names the patch
// and says why; the caller falls back to the whole file.
TEST_F(ApplyPatch, RefusesWhatDoesNotMakeAPackage) {
  const std::string good = makePatch(releases_.old, releases_.fresh);
  struct Case {
    const char* name;
    std::string patch;
    std::string why;
    std::uint64_t bound = kBound;
  };
  const Case cases[] = {
      {"empty", "", "empty"},
      {"not zstd", "#!/bin/sh\necho not a patch\n", "not a zstd frame"},
      {"header cut", good.substr(0, 5), "cut short"},
      {"truncated", good.substr(0, good.size() / 2), "cut short"},
      {"corrupt", testing::corrupted(good), "Restored data doesn't match checksum"},
      {"made against another file", testing::patchAgainstAnotherBuild(releases_.old),
       "Restored data doesn't match checksum"},
      {"needs another reference", testing::withDictionaryId(good), "Dictionary mismatch"},
      {"over the bound", good, "announces 320000 bytes, over the bound of 300000", 300'000},
      {"no size announced", testing::makePatchWithoutSize(releases_.old, releases_.fresh),
       "the frame does not announce the size of its result"},
      {"a skippable frame", testing::skippableFrame("patch"), "not a zstd frame"},
      {"a second frame after it", good + makePatch("", "more"), "data after its frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DownloadedFile> made = apply(c.patch, c.bound);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "patch " + patchPath_ + ": " + c.why);
  }
}

// A plain zstd file of the release needs no reference: it makes the package
// all the same (the caller then checks its digest, as for any patch).
TEST_F(ApplyPatch, APlainZstdFrameDecodesWithoutItsReference) {
  Result<DownloadedFile> made = apply(makePatch("", releases_.fresh));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(readFile(output_), releases_.fresh);
}

// Refused from its header alone: nothing is written, and no file of the
// announced size takes the room first.
TEST_F(ApplyPatch, AResultOverTheBoundWritesNothing) {
  Result<DownloadedFile> made = apply(makePatch(releases_.old, releases_.fresh), 1000);
  ASSERT_FALSE(made);
  EXPECT_FALSE(exists(output_));
}

TEST_F(ApplyPatch, AMissingFileFailsWithItsPath) {
  writeFile(patchPath_, makePatch(releases_.old, releases_.fresh));
  Result<DownloadedFile> made = applyPatch(dir_ / "none", patchPath_, output_, kBound);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "open " + (dir_ / "none") + ": No such file or directory");
  made = applyPatch(base_, dir_ / "none.patch", output_, kBound);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "open " + (dir_ / "none.patch") + ": No such file or directory");
}

// The result is written through a mapping: a file system without room for it
// must fail the patch, not end the process with SIGBUS at a write. And like a
// download's announced length, the result may not take the space the reserve
// keeps free.
TEST_F(ApplyPatch, AFileSystemWithoutRoomFailsBeforeTheFirstWrite) {
  testing::TmpfsMount small(dir_ / "small", 256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.reason();
  writeFile(patchPath_, makePatch(releases_.old, releases_.fresh));
  const std::string output = dir_ / "small/main.tmp";
  Result<DownloadedFile> made = applyPatch(base_, patchPath_, output, kBound);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "allocate " + output + ": No space left on device");

  made = applyPatch(base_, patchPath_, output, kBound, DiskReserve{.bytes = 200 * 1024});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message.starts_with("文件系统可用空间不足: 可用 "))
      << made.error().message;
  EXPECT_EQ(testing::readFile(output), "") << "nothing is written";
}

}  // namespace
}  // namespace ota
