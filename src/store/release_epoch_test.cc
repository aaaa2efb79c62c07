/*
 * Pins down the spelling of epochs, their place in a trusted comment, and the floor file's reading
 * and replacement. The first two tests are tables run through the pure parsers. The floor tests
 * share a fixture that gives each its own temporary directory and a fixed umask, and check the
 * bytes on disk as well as what reads back.
 */
#include "store/release_epoch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr std::uint32_t kMax = 4294967295u;

// The limit is tried from both sides: 4294967295 is taken and 4294967296 is not. The longer run of
// nines would overflow even 64 bits if the parser did not stop early.
TEST(ReleaseEpoch, NumbersInDecimalOnly) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> epoch;
  } cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"4294967295", kMax},
      {"4294967296", {}},
      {"99999999999999999999999", {}},
      {"05", {}},
      {"00", {}},
      {"-1", {}},
      {"+1", {}},
      {"", {}},
      {" 5", {}},
      {"5 ", {}},
      {"1e3", {}},
      {"0x10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseReleaseEpoch(c.text), c.epoch);
  }
}

TEST(ReleaseEpoch, OfATrustedComment) {
  const struct {
    const char* comment;
    std::optional<std::uint32_t> epoch;
  } cases[] = {
      {"ota-agent release 1.1", 0u},
      {"ota-agent release 1.1 epoch 3", 3u},
      {"ota-agent release 1.1 epoch 0", 0u},
      {"ota-agent release 1.1 epoch 4294967295", kMax},
      {"ota-agent release 1.1 epoch 4294967296", {}},
      {"ota-agent release 1.1 epoch 03", {}},
      {"ota-agent release 1.1 epoch", {}},
      {"ota-agent release 1.1 epoch ", {}},
      {"ota-agent release 1.1 epoch 3 ", {}},
      {"ota-agent release 1.1  epoch 3", {}},
      {"ota-agent release 1.1 Epoch 3", {}},
      {"ota-agent release 1.1 epoch 3 epoch 4", {}},
      {"ota-agent release 1.1 ", {}},
      {"ota-agent release 1.10", {}},
      {"ota-agent release 1.1\n", {}},
      {"ota-agent release 1.0 epoch 3", {}},
      {"release 1.1 epoch 3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // The version asked for stays 1.1, so the rows for 1.10 and 1.0 show that a longer version
    // sharing the prefix, or a different one, gets no epoch.
    EXPECT_EQ(releaseEpochOfComment(c.comment, "1.1"), c.epoch);
  }
}

class FloorFile : public ::testing::Test {
 protected:
  // The umask belongs to the whole process: 022 makes the 0644 expected of a new file hold on any
  // machine, and TearDown puts the old one back for later tests.
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }

  mode_t oldUmask_ = 0;
  // Must stay declared before path, which is initialised from it.
  TempDir dir;
  const std::string path = dir / "release-epoch";
};

TEST_F(FloorFile, ReadsWhatItHolds) {
  Result<std::uint32_t> none = readReleaseEpoch(path);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, 0u);
  for (const char* content : {"5\n", "5"}) {
    writeFile(path, content);
    Result<std::uint32_t> floor = readReleaseEpoch(path);
    ASSERT_TRUE(floor) << floor.error().message;
    EXPECT_EQ(*floor, 5u);
  }
}

TEST_F(FloorFile, GarbageOrUnreadableFails) {
  // The empty file and the lone line break both come down to an empty number. "5\n\n" fails
  // because only one line break is taken off.
  for (const char* content : {"", "\n", "05\n", "5\n\n", " 5\n", "five\n", "4294967296\n"}) {
    SCOPED_TRACE(content);
    writeFile(path, content);
    Result<std::uint32_t> floor = readReleaseEpoch(path);
    ASSERT_FALSE(floor);
    EXPECT_EQ(floor.error().message, path + ": not a release epoch");
  }
  std::filesystem::remove(path);
  // A directory in the file's place is a read error other than ENOENT, so it must fail instead of
  // reading as 0.
  std::filesystem::create_directory(path);
  Result<std::uint32_t> directory = readReleaseEpoch(path);
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message.find(path), std::string::npos) << directory.error().message;
}

TEST_F(FloorFile, WrittenWholeAndReplaced) {
  ASSERT_TRUE(writeReleaseEpoch(path, 3));
  EXPECT_EQ(readFile(path), "3\n");
  EXPECT_EQ(testing::modeOf(path) & 0777, 0644u);
  // Longer than the number that replaces it, so a write in place without truncation would leave a
  // tail behind.
  writeFile(path, "garbage that is longer than a number");
  ASSERT_TRUE(writeReleaseEpoch(path, kMax));
  EXPECT_EQ(readFile(path), "4294967295\n");
  EXPECT_EQ(*readReleaseEpoch(path), kMax);
  // Nothing beside it: the new file was renamed over the old one.
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"release-epoch"});
}

TEST_F(FloorFile, WriteFailsWhereNoFileCanBe) {
  // A regular file used as the parent directory makes the write fail.
  writeFile(dir / "not-a-directory", "");
  Status written = writeReleaseEpoch(dir / "not-a-directory/release-epoch", 3);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("Not a directory"), std::string::npos)
      << written.error().message;
}

}  // namespace
}  // namespace ota
