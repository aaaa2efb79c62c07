/*
 * Tests the text form of the update record and its file. One table checks formatting and parsing
 * against the same literal text, another lists texts the parser must refuse together with the line
 * it must blame. The remaining tests go through real files in a temporary directory, where a
 * missing record, a damaged one and a path taken by a directory must each give a different result.
 */
#include "store/update_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::exists;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(UpdateRecord, PlainLinesThatReadBackByteForByte) {
  struct Case {
    const char* name;
    UpdateRecord record;
    std::string text;
  };
  const Case cases[] = {
      {"plain",
       {"1.0", "1.1", "5d41402abc4b2a76b9719d911017c592", 1734660000123456789,
        "main_1734660000123456789.tmp"},
       "installed: 1.0\nanswered: 1.1\nmd5: 5d41402abc4b2a76b9719d911017c592\n"
       "started: 1734660000123456789\nstaging: main_1734660000123456789.tmp\n"},
      // Records written by earlier agents name no staging file.
      {"without the staging line",
       {"1.0", "1.1", "5d41402abc4b2a76b9719d911017c592", 1734660000123456789},
       "installed: 1.0\nanswered: 1.1\nmd5: 5d41402abc4b2a76b9719d911017c592\n"
       "started: 1734660000123456789\n"},
      // A signed build keeps the answer's signature text on one line.
      {"with the signature",
       {"1.0", "1.1", "5d41402abc4b2a76b9719d911017c592", 7, "main_7.tmp",
        "untrusted comment: a\r\nRUQ=\ntrusted comment: ota-agent release 1.1\nAA==\n"},
       "installed: 1.0\nanswered: 1.1\nmd5: 5d41402abc4b2a76b9719d911017c592\nstarted: 7\n"
       "staging: main_7.tmp\nsignature: untrusted comment: a\\x0d\\x0aRUQ=\\x0a"
       "trusted comment: ota-agent release 1.1\\x0aAA==\\x0a\n"},
      {"empty texts", {"", "", "", 0}, "installed: \nanswered: \nmd5: \nstarted: 0\n"},
      // Whatever the server sent stays on its own line.
      {"line breaks, control bytes and backslashes",
       {"1.0\n", "1.1\r\n\t\x1b[2J\x7f", "a\\xff\\", 1},
       "installed: 1.0\\x0a\nanswered: 1.1\\x0d\\x0a\\x09\\x1b[2J\\x7f\nmd5: a\\\\xff\\\\\n"
       "started: 1\n"},
      {"NUL and bytes that are not UTF-8",
       {std::string("1\0.0", 4), "\xff\xfe 版本", "", 2},
       "installed: 1\\x00.0\nanswered: \xff\xfe 版本\nmd5: \nstarted: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatUpdateRecord(c.record), c.text);
    // The parser gets the literal text rather than the formatter's output, so an error made alike
    // in both directions still shows.
    Result<UpdateRecord> back = parseUpdateRecord(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->installed, c.record.installed);
    EXPECT_EQ(back->answered, c.record.answered);
    EXPECT_EQ(back->md5, c.record.md5);
    EXPECT_EQ(back->started, c.record.started);
    EXPECT_EQ(back->staging, c.record.staging);
    EXPECT_EQ(back->signature, c.record.signature);
  }
}

TEST(UpdateRecord, AnythingElseIsMalformed) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string good = "installed: 1.0\nanswered: 1.1\nmd5: x\nstarted: 5\n";
  const Case cases[] = {
      {"", "malformed line 1"},
      {good.substr(0, good.size() - 1), "malformed line 4"},
      {good + "more\n", "malformed line 5"},
      {"answered: 1.1\ninstalled: 1.0\nmd5: x\nstarted: 5\n", "malformed line 1"},
      {"installed:1.0\nanswered: 1.1\nmd5: x\nstarted: 5\n", "malformed line 1"},
      {"installed: 1.0\nanswered: 1\\q\nmd5: x\nstarted: 5\n", "malformed line 2"},
      {"installed: 1.0\nanswered: 1.1\nmd5: \\x4\nstarted: 5\n", "malformed line 3"},
      {"installed: 1.0\nanswered: 1.1\nmd5: \\xAB\nstarted: 5\n", "malformed line 3"},
      {"installed: 1.0\nanswered: 1.1\nmd5: x\\\nstarted: 5\n", "malformed line 3"},
      {"installed: 1.0\nanswered: 1.1\nmd5: x\nstarted: -5\n", "malformed line 4"},
      {"installed: 1.0\nanswered: 1.1\nmd5: x\nstarted: 5s\n", "malformed line 4"},
      {"installed: 1.0\nanswered: 1.1\nmd5: x\nstarted: \n", "malformed line 4"},
      {"installed: 1.0\nanswered: 1.1\nmd5: x\nstarted: 99999999999999999999\n",
       "malformed line 4"},
      // The repair renames the staging file: the line names nothing else.
      {good + "staging: ../../main_5.tmp\n", "malformed line 5"},
      {good + "staging: version.conf\n", "malformed line 5"},
      {good + "staging: \n", "malformed line 5"},
      {good + "staging: main_5.tmp", "malformed line 5"},
      {good + "staging: main_5.tmp\nmore\n", "malformed line 6"},
      {good + "staging: main_5.tmp\nsignature: \n", "malformed line 6"},
      {good + "staging: main_5.tmp\nsignature: a\\q\n", "malformed line 6"},
      {good + "staging: main_5.tmp\nsignature: a", "malformed line 6"},
      {good + "signature: a\nstaging: main_5.tmp\n", "malformed line 6"},
      {good + "staging: main_5.tmp\nsignature: a\nsignature: b\n", "malformed line 7"},
  };
  for (const Case& c : cases) {
    Result<UpdateRecord> parsed = parseUpdateRecord(c.text);
    // A text that is accepted ends the test here, before error() is read from a result that holds
    // a record.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
  }
}

TEST(UpdateRecord, WrittenReadAndMissing) {
  TempDir dir;
  const std::string path = dir / "update-in-progress";
  // No file is a success that holds no record, so the result and the optional inside it are
  // checked separately.
  Result<std::optional<UpdateRecord>> none = readUpdateRecord(path);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // The umask takes bits away from the mode of a new file; 022 leaves 0644 whole whatever umask
  // the test was started with.
  mode_t oldUmask = ::umask(022);
  const UpdateRecord record{"1.0", "1.1", "5d41402abc4b2a76b9719d911017c592", 7};
  ASSERT_TRUE(writeUpdateRecord(path, record));
  ::umask(oldUmask);
  EXPECT_EQ(readFile(path), formatUpdateRecord(record));
  EXPECT_EQ(modeOf(path), 0644u);
  // The temporary file sits beside the record and must be gone once it has been renamed.
  EXPECT_FALSE(exists(path + ".tmp"));
  Result<std::optional<UpdateRecord>> read = readUpdateRecord(path);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->answered, "1.1");
}

TEST(UpdateRecord, FailuresNameThePathAndTheReason) {
  TempDir dir;
  const std::string path = dir / "update-in-progress";
  writeFile(path, "installed: 1.0\n");
  Result<std::optional<UpdateRecord>> partial = readUpdateRecord(path);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, "read " + path + ": malformed line 2");

  std::filesystem::remove(path);
  // Creating the inner directory makes the record's own path a directory. Reading it fails with an
  // error other than ENOENT, so it must not pass for a missing record.
  std::filesystem::create_directories(path + "/inside");
  Result<std::optional<UpdateRecord>> blocked = readUpdateRecord(path);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "read " + path + ": Is a directory");
  // Here the temporary file can be written and only the rename fails. It must then be removed, and
  // the directory in the way must keep its content.
  Status written = writeUpdateRecord(path, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "rename " + path + ".tmp " + path + ": Is a directory");
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_TRUE(exists(path + "/inside"));
}

}  // namespace
}  // namespace ota
