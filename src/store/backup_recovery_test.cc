#include "store/backup_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::exists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using Files = std::map<std::string, std::string>;  // backup directory: name → content

struct RestoreCase {
  const char* name;
  std::optional<std::string> executable;  // at downloadPath before the roll-back
  Files backups;
  bool restored;
  std::optional<std::string> executableAfter;
  Files backupsAfter;
  std::string version = "1.0";
  // When the update under way began: staging files named earlier are not its
  // own (records of earlier agents, which name no staging file).
  std::int64_t stagedSince = 900;
  // The staging file the record names.
  std::string staging = "";
};

void PrintTo(const RestoreCase& row, std::ostream* os) { *os << row.name; }

const RestoreCase kRestoreCases[] = {
    {"NamedBackupGoesBack", std::nullopt, {{"main_1.0", "old"}}, true, "old", {}},
    // A backup cut short between its renames left only staging files; the
    // newest by its number is the last executable moved away.
    {"WithoutNamedBackupTheNewestStagingFileGoesBack",
     std::nullopt,
     {{"main_999.tmp", "older"}, {"main_1000.tmp", "newest"}, {"main_0.9", "other version"}},
     true,
     "newest",
     {{"main_999.tmp", "older"}, {"main_0.9", "other version"}}},
    // A version too long for a file name: the backup's last rename failed.
    {"VersionTooLongForABackupNameFallsBackToTheStagingFile",
     std::nullopt,
     {{"main_1000.tmp", "staged"}},
     true,
     "staged",
     {},
     std::string(300, 'v')},
    {"StagingFileIsLeftAloneWhileAnExecutableIsInPlace",
     "current",
     {{"main_1000.tmp", "staged"}},
     false,
     "current",
     {{"main_1000.tmp", "staged"}}},
    // A copy of an earlier attempt cut short by a power cut (six bytes of an
    // executable) is no executable.
    {"StagingFileOfAnEarlierAttemptIsNotTaken",
     std::nullopt,
     {{"main_899.tmp", std::string("\x7f"
                                   "ELF\x02\x01",
                                   6)}},
     false,
     std::nullopt,
     {{"main_899.tmp", std::string("\x7f"
                                   "ELF\x02\x01",
                                   6)}}},
    {"StagingFileNamedAsTheUpdateBeganIsItsOwn",
     std::nullopt,
     {{"main_899.tmp", "earlier"}, {"main_900.tmp", "this update's"}},
     true,
     "this update's",
     {{"main_899.tmp", "earlier"}},
     "1.0",
     900},
    {"EarlierNumbersOfOtherLengthsAreNotTaken",
     std::nullopt,
     {{"main_99.tmp", "short"}, {"main_0000000901.tmp", "leading zeros"}},
     true,
     "leading zeros",
     {{"main_99.tmp", "short"}}},
    {"NamesThatOnlyLookStagedAreNotTaken",
     std::nullopt,
     {{"main_.tmp", "a"}, {"main_12a.tmp", "b"}, {"main_12.tmp.x", "c"}},
     false,
     std::nullopt,
     {{"main_.tmp", "a"}, {"main_12a.tmp", "b"}, {"main_12.tmp.x", "c"}}},
    // The record names its staging file: that one goes back whatever the clock
    // did between the record and the backup, and no other.
    {"StagingFileTheRecordNamesGoesBack",
     std::nullopt,
     {{"main_900.tmp", "this update's"}, {"main_1000.tmp", "another"}},
     true,
     "this update's",
     {{"main_1000.tmp", "another"}},
     "1.0",
     900,
     "main_900.tmp"},
    {"NoOtherStagingFileStandsInForTheOneTheRecordNames",
     std::nullopt,
     {{"main_1000.tmp", "another"}},
     false,
     std::nullopt,
     {{"main_1000.tmp", "another"}},
     "1.0",
     900,
     "main_900.tmp"},
};

class RestoreBackup : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreBackup, PutsBackWhatTheBackupSavedAndNothingElse) {
  const RestoreCase& c = GetParam();
  TempDir dir;
  const std::string exe = dir / "main";
  const std::string backupDir = dir / "backup";
  std::filesystem::create_directories(backupDir);
  if (c.executable) writeFile(exe, *c.executable);
  for (const auto& [name, content] : c.backups) writeFile(backupDir + "/" + name, content);

  UpdateRecord update;
  update.installed = c.version;
  update.started = c.stagedSince;
  update.staging = c.staging;
  Status result = restoreBackup(exe, dir / "main.tmp", backupDir, update);

  EXPECT_EQ(result.has_value(), c.restored) << (result ? "" : result.error().message);
  if (!c.restored) {
    EXPECT_EQ(result.error().message, "备份文件不存在: " + backupDir + "/main_" + c.version);
  }
  std::optional<std::string> after;
  if (exists(exe)) after = readFile(exe);
  EXPECT_EQ(after, c.executableAfter);
  Files left;
  for (const auto& entry : std::filesystem::directory_iterator(backupDir)) {
    left[entry.path().filename().string()] = readFile(entry.path().string());
  }
  EXPECT_EQ(left, c.backupsAfter);
  EXPECT_FALSE(exists(dir / "main.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreBackup, ::testing::ValuesIn(kRestoreCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HasExecuteBit, TellsTheOwnersExecuteBit) {
  TempDir dir;
  writeFile(dir / "f", "x");
  std::filesystem::permissions(dir / "f", std::filesystem::perms(0644));
  EXPECT_EQ(hasExecuteBit(dir / "f"), false);
  std::filesystem::permissions(dir / "f", std::filesystem::perms(0744));
  EXPECT_EQ(hasExecuteBit(dir / "f"), true);
  EXPECT_FALSE(hasExecuteBit(dir / "missing").has_value());
}

}  // namespace
}  // namespace ota
