#include "store/execute_bit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "support/fake_sudo.h"
#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::FakeSudo;
using testing::modeOf;
using testing::TempDir;
using testing::writeFile;

constexpr uid_t kOtherAccount = 65534;

// The mode and owner of what a link points at, to see that nothing changed there.
struct Target {
  mode_t mode;
  uid_t owner;
};

Target targetOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {static_cast<mode_t>(info.st_mode & 07777), info.st_uid};
}

void makeFile(const std::string& path, mode_t mode, uid_t owner) {
  writeFile(path, "executable");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  if (owner != ::geteuid()) {
    ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
}

struct ModeCase {
  mode_t before;
  uid_t owner;
  mode_t after;
};

// The agent's own file gets the owner's execute bit and that of every class
// that may read it; a file that has them already needs no change, whoever owns
// it. Nothing goes through sudo.
TEST(Permiss, SetsTheExecuteBitsOnAFileItOwnsAndReportsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other account's file needs root to make";
  const uid_t self = ::geteuid();
  const ModeCase cases[] = {
      {0644, self, 0755},   {0600, self, 0700},          {0640, self, 0750},
      {0755, self, 0755},   {0700, self, 0700},          {0200, self, 0300},
      {04644, self, 04755}, {0755, kOtherAccount, 0755}, {0700, kOtherAccount, 0700},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::oct << c.before << " owned by " << std::dec << c.owner);
    TempDir dir;
    FakeSudo sudo(dir.path());
    const std::string exe = dir / "main";
    makeFile(exe, c.before, c.owner);
    RecordingConsole console;
    Status made = permiss(console, exe);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(console.text(), "命令执行成功\n");
    EXPECT_EQ(modeOf(exe), c.after);
    EXPECT_EQ(sudo.commands(), std::vector<std::string>{});
  }
}

// What the agent's account could swap in at the executable's path: a link to
// a file or directory of root's, or something that is no file at all. None of
// it gains a bit, and each fails with a line that says why.
TEST(Permiss, ChangesNothingBehindALinkNorAnotherAccountsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other account's file needs root to make";
  TempDir dir;
  TempDir outside;
  const std::string exe = dir / "main";
  ASSERT_EQ(::mkdir((outside / "private").c_str(), 0700), 0);
  makeFile(outside / "secret", 0600, ::geteuid());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;                 // after "执行命令出错: "
    std::optional<std::string> target;  // what must stay as it was
  };
  const Case cases[] = {
      {"link to a directory",
       [&] { ASSERT_EQ(::symlink((outside / "private").c_str(), exe.c_str()), 0); },
       exe + " 是符号链接，不跟随链接设置可执行权限", outside / "private"},
      {"link to a file",
       [&] { ASSERT_EQ(::symlink((outside / "secret").c_str(), exe.c_str()), 0); },
       exe + " 是符号链接，不跟随链接设置可执行权限", outside / "secret"},
      {"another account's file without the bits", [&] { makeFile(exe, 0644, kOtherAccount); },
       "文件 " + exe + " 不属于本账户（所有者 uid 65534，本账户 uid " +
           std::to_string(::geteuid()) + "），无法设置可执行权限",
       exe},
      {"directory", [&] { ASSERT_EQ(::mkdir(exe.c_str(), 0700), 0); }, exe + " 不是普通文件", exe},
      // Opened without waiting for a writer.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(exe.c_str(), 0600), 0); }, exe + " 不是普通文件", exe},
      {"nothing there", [] {}, "open " + exe + ": No such file or directory", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(exe);
    c.arrange();
    const std::optional<Target> before =
        c.target ? std::optional<Target>(targetOf(*c.target)) : std::nullopt;
    RecordingConsole console;
    Status made = permiss(console, exe);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "执行命令出错: " + c.reason);
    EXPECT_EQ(console.text(), "");
    if (before) {
      const Target after = targetOf(*c.target);
      EXPECT_EQ(after.mode, before->mode) << std::oct << after.mode;
      EXPECT_EQ(after.owner, before->owner);
    }
  }
}

}  // namespace
}  // namespace ota
