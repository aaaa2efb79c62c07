/*
 * Runs makeDirectories and removeFileDurably against a real file system, each test in a TempDir of
 * its own. Outcomes are judged by the returned Status and by what is on disk afterwards. Failing
 * calls are also held to their exact message, including the system's own words for an errno.
 */
#include "store/file_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::TempDir;
using testing::writeFile;

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(MakeDirectories, CreatesMissingPartsAndAcceptsExistingOnes) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  const std::string cases[] = {
      dir / "a/b/c",  dir / "a/b/c",  // the second time everything exists
      dir / "d/",     dir / "e//f",   // a trailing slash, a doubled one
      dir / "link/g",                 // through a link to a directory
  };
  // Mode 0755 less a umask of 022 stays 0755; an inherited umask of 077 would give 0700 and fail
  // the mode check below.
  mode_t oldUmask = ::umask(022);
  for (const std::string& path : cases) {
    Status made = makeDirectories(path, 0755);
    EXPECT_TRUE(made) << path << ": " << made.error().message;
    EXPECT_TRUE(isDirectory(path)) << path;
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ::umask(oldUmask);
  EXPECT_TRUE(isDirectory(dir / "real/g"));
}

TEST(MakeDirectories, StopsAtAPartThatIsNotADirectory) {
  TempDir dir;
  writeFile(dir / "file", "x");
  struct Case {
    std::string path;
    std::string message;
  };
  // Both paths through the regular file name it alone: mkdir on it gives EEXIST, the stat that
  // follows finds no directory, and file/a is never tried.
  const Case cases[] = {
      {dir / "file", "mkdir " + dir / "file" + ": Not a directory"},
      {dir / "file/a/b", "mkdir " + dir / "file" + ": Not a directory"},
      {"", "mkdir : No such file or directory"},
      {dir / std::string("x\0y", 3), "invalid path " + dir / "x\\0y: contains a NUL byte"},
  };
  for (const Case& c : cases) {
    Status made = makeDirectories(c.path, 0755);
    ASSERT_FALSE(made) << c.message;
    EXPECT_EQ(made.error().message, c.message);
  }
  EXPECT_FALSE(testing::exists(dir / "x")) << "a NUL byte must not cut the path short";
}

TEST(RemoveFileDurably, RemovesAFileAndAcceptsOneAlreadyGone) {
  TempDir dir;
  writeFile(dir / "record", "x");
  ASSERT_TRUE(removeFileDurably(dir / "record"));
  EXPECT_FALSE(testing::exists(dir / "record"));
  EXPECT_TRUE(removeFileDurably(dir / "record"));

  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  // On Linux unlink refuses a directory with EISDIR, which, unlike ENOENT, is reported as a
  // failure.
  Status removed = removeFileDurably(dir / "dir");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "remove " + dir / "dir" + ": Is a directory");
  EXPECT_TRUE(isDirectory(dir / "dir"));
}

}  // namespace
}  // namespace ota
