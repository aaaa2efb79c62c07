/*
 * Compares the MD5 of files and of streamed pieces with known digests. The file tests write into a
 * TempDir and go through calculateFileMD5; the stream test feeds Md5Stream directly. The last test
 * checks failure messages and counts open descriptors, so that a call that leaves its file open
 * shows up.
 */
#include "store/md5.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::TempDir;
using testing::writeFile;

// Listing the directory opens a descriptor that is counted too; it is in both counts, so two
// results can still be compared.
size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(CalculateFileMD5, KnownDigests) {
  struct Case {
    std::string content;
    const char* digest;
  };
  // The empty file meets its end at the first read; a million bytes fill seven buffers of 131072
  // and leave 82496 for an eighth.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(1'000'000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20));
    writeFile(dir / "package", c.content);
    Result<std::string> digest = calculateFileMD5(dir / "package");
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, c.digest);
  }
}

// Several read buffers' worth, ending in a partial one: every piece must be
// hashed once and in order.
TEST(CalculateFileMD5, FileLargerThanTheReadBuffer) {
  // 3 MiB fill 24 buffers of 128 KiB exactly, so the 12345 extra bytes make the partial one.
  std::string content((3 << 20) + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The expected value comes from hashing the whole content in one call, apart from the read loop.
  ASSERT_EQ(EVP_Digest(content.data(), content.size(), raw, &length, EVP_md5(), nullptr), 1);
  std::string expected;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", raw[i]);
    expected += hex;
  }

  TempDir dir;
  writeFile(dir / "package", content);
  Result<std::string> digest = calculateFileMD5(dir / "package");
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(*digest, expected);
}

// Pieces of any size, and a reset in between, give the digest of what was
// added since the reset.
TEST(Md5Stream, DigestsWhatWasAddedSinceTheLastReset) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  Md5Stream digest("package");
  digest.add("discarded by the reset");
  digest.reset();
  // The 43 characters go in as eight pieces of 5 and one of 3, as substr stops at the end.
  for (size_t at = 0; at < text.size(); at += 5) digest.add(std::string_view(text).substr(at, 5));
  EXPECT_EQ(digest.text(), "9e107d9d372bb6826bd81d3542a419d6");
  // Once read out, it starts over.
  EXPECT_EQ(digest.text(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CalculateFileMD5, FailsWithTheReasonAndClosesTheFile) {
  TempDir dir;
  writeFile(dir / "file", "x");
  struct Case {
    std::string path;
    std::string message;
  };
  // A directory opens for reading and fails only at the first read, so that case has a descriptor
  // to close; the others fail before one is open.
  const Case cases[] = {
      {dir / "absent", "open " + dir / "absent" + ": No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
      {dir / "file/below", "open " + dir / "file/below" + ": Not a directory"},
      {std::string("/tmp/x\0y", 8), "invalid path /tmp/x\\0y: contains a NUL byte"},
  };
  size_t before = openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> digest = calculateFileMD5(c.path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, c.message);
  }
  ASSERT_TRUE(calculateFileMD5(dir / "file"));
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace ota
