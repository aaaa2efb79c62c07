#include "store/version_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::exists;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class VersionRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }

  TempDir dir_;
  std::string conf_ = dir_ / "version.conf";
  mode_t oldUmask_ = 0;
};

TEST_F(VersionRecordTest, ReadsTheWholeContentByteForByte) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"trailing line break kept", "1.0\n"},
      {"surrounding spaces kept", " 2.0 \r\n\n"},
      {"NUL and high bytes kept", std::string("1\0.\xff", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(conf_, c.content);
    Result<std::string> version = readVersionFromConf(conf_);
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, c.content);
  }
}

TEST_F(VersionRecordTest, MissingRecordIsTheEmptyVersion) {
  Result<std::string> version = readVersionFromConf(conf_);
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "");
  EXPECT_FALSE(exists(conf_));
}

TEST_F(VersionRecordTest, RecordThatIsADirectoryFailsToRead) {
  ASSERT_EQ(::mkdir(conf_.c_str(), 0755), 0);
  Result<std::string> version = readVersionFromConf(conf_);
  ASSERT_FALSE(version);
  EXPECT_NE(version.error().message.find("Is a directory"), std::string::npos)
      << version.error().message;

  // A missing directory above the record reads as no record; a regular file
  // there is a failure.
  EXPECT_EQ(readVersionFromConf(dir_ / "absent/version.conf").value_or("failed"), "");
  writeFile(dir_ / "file", "x");
  EXPECT_FALSE(readVersionFromConf(dir_ / "file/version.conf"));
}

TEST_F(VersionRecordTest, WritesExactlyTheVersionAndReadsItBack) {
  writeFile(conf_, "10.0.1");
  ASSERT_TRUE(writeVersionToConf(conf_, "2.0"));
  EXPECT_EQ(readFile(conf_), "2.0");

  const std::string withNul("3.0\0evil", 8);
  ASSERT_TRUE(writeVersionToConf(conf_, withNul));
  EXPECT_EQ(readFile(conf_), withNul);
  EXPECT_EQ(*readVersionFromConf(conf_), withNul);

  ASSERT_TRUE(writeVersionToConf(conf_, ""));
  EXPECT_EQ(readFile(conf_), "");
  EXPECT_FALSE(exists(conf_ + ".tmp"));
}

TEST_F(VersionRecordTest, ModeIs0644WhenCreatedAndKeptWhenReplaced) {
  ::umask(0);
  // A leftover temporary file from an interrupted write must not lend its mode.
  writeFile(conf_ + ".tmp", "stale");
  ASSERT_EQ(::chmod((conf_ + ".tmp").c_str(), 0777), 0);
  ASSERT_TRUE(writeVersionToConf(conf_, "1.0"));
  EXPECT_EQ(modeOf(conf_), 0644u);
  EXPECT_FALSE(exists(conf_ + ".tmp"));

  ::umask(077);
  ASSERT_TRUE(writeVersionToConf(dir_ / "other.conf", "1.0"));
  EXPECT_EQ(modeOf(dir_ / "other.conf"), 0600u);

  ASSERT_EQ(::chmod(conf_.c_str(), 0640), 0);
  ASSERT_TRUE(writeVersionToConf(conf_, "1.1"));
  EXPECT_EQ(modeOf(conf_), 0640u);
  EXPECT_EQ(readFile(conf_), "1.1");
}

// The record is replaced, never truncated in place: whoever still holds the old
// file (here a second link to it) sees the old version whole, so a power cut
// cannot leave an empty or half-written record.
TEST_F(VersionRecordTest, ReplacesTheRecordInsteadOfRewritingIt) {
  writeFile(conf_, "1.0");
  ASSERT_EQ(::link(conf_.c_str(), (dir_ / "old-link").c_str()), 0);
  ASSERT_TRUE(writeVersionToConf(conf_, "2.0-longer"));
  EXPECT_EQ(readFile(conf_), "2.0-longer");
  EXPECT_EQ(readFile(dir_ / "old-link"), "1.0");
}

TEST_F(VersionRecordTest, WriteFailuresLeaveNothingBehind) {
  // The directory of the record is not created.
  Status missingDir = writeVersionToConf(dir_ / "absent/version.conf", "1.0");
  ASSERT_FALSE(missingDir);
  EXPECT_NE(missingDir.error().message.find("No such file or directory"), std::string::npos)
      << missingDir.error().message;
  EXPECT_FALSE(exists(dir_ / "absent"));

  // A directory in the record's place stays as it was.
  ASSERT_EQ(::mkdir(conf_.c_str(), 0755), 0);
  writeFile(conf_ + "/inside", "x");
  ASSERT_FALSE(writeVersionToConf(conf_, "1.0"));
  EXPECT_EQ(readFile(conf_ + "/inside"), "x");
  EXPECT_FALSE(exists(conf_ + ".tmp"));

  // A regular file where the directory should be.
  writeFile(dir_ / "file", "x");
  ASSERT_FALSE(writeVersionToConf(dir_ / "file/version.conf", "1.0"));
  EXPECT_EQ(readFile(dir_ / "file"), "x");
}

}  // namespace
}  // namespace ota
