/*
 * Checks the assignment text format, the lookup by identity and the reading from a file. Parsing
 * and lookup are tested on strings in memory, through tables whose rows name their case or input
 * on failure; only the load test touches the disk, through a temporary directory.
 */
#include "assignments.h"

#include "test_dir.h"

#include <gtest/gtest.h>

#include <map>

namespace ota_server {
namespace {

using Entries = std::map<std::string, std::string, std::less<>>;

struct ParseCase {
  std::string name;
  std::string text;
  // Compared as a whole map, so a surplus entry fails a case just as a missing one does.
  Entries entries;
};

TEST(AssignmentsParse, AcceptsEveryLineForm) {
  const ParseCase cases[] = {
      {"empty file", "", {}},
      {"one line without final break", "dev-1 1.1", {{"dev-1", "1.1"}}},
      {"tab and runs of blanks",
       "dev-1\t1.1\ndev-2   \t 2.0\n",
       {{"dev-1", "1.1"}, {"dev-2", "2.0"}}},
      {"comments and blank lines",
       "# fleet\n\n   # indented comment\n\t\ndev-1 1.1\n",
       {{"dev-1", "1.1"}}},
      {"CRLF line ends and trailing blanks",
       "dev-1 1.1 \r\ndev-2 1.2\t\r\n",
       {{"dev-1", "1.1"}, {"dev-2", "1.2"}}},
      {"leading blanks", "  dev-1 1.1\n", {{"dev-1", "1.1"}}},
      {"# inside an identity is not a comment", "dev#1 1.1\n", {{"dev#1", "1.1"}}},
  };
  // The message's parsed.error() is evaluated only when the assertion fails, which matters because
  // a successful result holds no error.
  for (const ParseCase& c : cases) {
    auto parsed = Assignments::parse(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->entries(), c.entries) << c.name;
  }
}

// Whole messages are compared. The second case shows that a comment line counts in the numbering,
// and the third that a duplicate names both its own line and the first one.
TEST(AssignmentsParse, RejectsBadLinesNamingThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"dev-1\n", "line 1: expected a device identity and a version"},
      {"# ok\ndev-1 1.1 extra\n", "line 2: expected a device identity and a version"},
      {"dev-1 1.1\ndev-2 1.2\ndev-1 1.3\n",
       "line 3: device \"dev-1\" is already assigned on line 1"},
      {"dev-1 ../1.1\n", "line 1: \"../1.1\" is not a version name"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = Assignments::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

TEST(AssignmentsLookup, IgnoresTrailingWhiteSpaceOfTheIdentityOnly) {
  auto parsed = Assignments::parse("dev-1 1.1\n");
  ASSERT_TRUE(parsed);
  // Only the end of the identity is trimmed: a leading blank stays and finds nothing, and so does
  // "dev-1\nx", whose line break is not at the end. Case counts, and a prefix is no match.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"dev-1", "1.1"},        {"dev-1\n", "1.1"},         {"dev-1\r\n", "1.1"},
      {"dev-1 \t\n", "1.1"},   {" dev-1", std::nullopt},   {"dev-", std::nullopt},
      {"DEV-1", std::nullopt}, {"dev-1\nx", std::nullopt},
  };
  for (const auto& [identity, version] : cases) {
    EXPECT_EQ(parsed->versionFor(identity), version) << "identity \"" << identity << "\"";
  }
}

TEST(AssignmentsLoad, ReadsAFileAndNamesItInFailures) {
  testing::TestDir dir;
  auto loaded = Assignments::load(dir.write("fleet.txt", "dev-1 1.1\n"));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->versionFor("dev-1\n"), "1.1");

  // The text fails in parse, so this expects parse's message with the path in front.
  std::string bad = dir.write("bad.txt", "dev-1\n");
  EXPECT_EQ(Assignments::load(bad).error(),
            bad + ": line 1: expected a device identity and a version");
  EXPECT_FALSE(Assignments::load(dir / "missing.txt"));
  EXPECT_FALSE(Assignments::load(dir.path()));  // a directory is not a file
}

}  // namespace
}  // namespace ota_server
