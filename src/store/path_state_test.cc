/*
 * Runs the two path checks against real files and directories, pinning the line between "missing",
 * which is a normal answer, and every other failure, which must come back as an error.
 */
#include "store/path_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cerrno>

#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(PathExists, TellsPresentFromMissingFromUnreadable) {
  TempDir dir;
  writeFile(dir / "main", "exe");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);

  // Comparing with true or false also fails when the result holds an error.
  EXPECT_EQ(pathExists(dir / "main"), true);
  EXPECT_EQ(pathExists(dir / "sub"), true);
  EXPECT_EQ(pathExists(dir / "absent"), false);

  // A parent that is a regular file is neither present nor missing: the
  // procedure must not take it for a missing executable.
  auto blocked = pathExists(dir / "main/inner");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code, ENOTDIR);
  EXPECT_EQ(blocked.error().message, "stat " + dir / "main/inner" + ": Not a directory");
}

TEST(RemoveIfPresent, RemovesAFileAndAcceptsAMissingOne) {
  TempDir dir;
  writeFile(dir / "main.tmp", "partial");

  EXPECT_TRUE(removeIfPresent(dir / "main.tmp").has_value());
  EXPECT_FALSE(testing::exists(dir / "main.tmp"));
  // The second removal of the same path meets ENOENT and must still succeed.
  EXPECT_TRUE(removeIfPresent(dir / "main.tmp").has_value());
}

TEST(RemoveIfPresent, ReportsWhatCannotBeRemoved) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "main.tmp").c_str(), 0755), 0);
  writeFile(dir / "file", "x");

  // unlink does not remove directories; Linux answers EISDIR, which gives the text expected below.
  auto isDirectory = removeIfPresent(dir / "main.tmp");
  ASSERT_FALSE(isDirectory.has_value());
  EXPECT_EQ(isDirectory.error().message, "remove " + dir / "main.tmp" + ": Is a directory");
  EXPECT_TRUE(testing::exists(dir / "main.tmp"));

  // The parent is a regular file, so unlink gives ENOTDIR, which does not count as already gone.
  auto underFile = removeIfPresent(dir / "file/main.tmp");
  ASSERT_FALSE(underFile.has_value());
  EXPECT_EQ(underFile.error().code, ENOTDIR);
}

}  // namespace
}  // namespace ota
