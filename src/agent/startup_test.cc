#include "agent/startup.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::TempDir;

// What the identity path holds at one attempt; or, instead of one, a stop
// request during the wait before it.
struct FileState {
  enum Kind { kMissing, kDirectory, kContent, kStopRequest } kind;
  std::string content;
};
const FileState kMissing{FileState::kMissing, ""};
const FileState kDirectory{FileState::kDirectory, ""};
const FileState kStopRequest{FileState::kStopRequest, ""};
FileState content(std::string text) { return {FileState::kContent, std::move(text)}; }

void putInPlace(const FileState& state, const std::string& path) {
  std::filesystem::remove_all(path);
  if (state.kind == FileState::kDirectory) std::filesystem::create_directory(path);
  if (state.kind == FileState::kContent) testing::writeFile(path, state.content);
}

// Puts the next state in place at every wait, the way another party would write
// the file between two attempts. Throws once the script runs out, so a loop
// that never leaves fails the test instead of hanging it.
class ScriptedClock : public Clock {
 public:
  ScriptedClock(std::string path, std::vector<FileState> later)
      : path_(std::move(path)), later_(std::move(later)) {}
  // Each of these waits is one the agent gives up on a stop request.
  void sleepSeconds(std::int64_t) override {
    throw std::runtime_error("a wait that a stop request could not end");
  }
  bool waitSeconds(std::int64_t seconds) override {
    sleeps.push_back(seconds);
    if (next_ == later_.size()) throw std::runtime_error("still waiting after the last state");
    const FileState& next = later_[next_++];
    if (next.kind == FileState::kStopRequest) return false;
    putInPlace(next, path_);
    return true;
  }
  std::int64_t nowNanos() override { return 0; }

  std::vector<std::int64_t> sleeps;

 private:
  std::string path_;
  std::vector<FileState> later_;
  size_t next_ = 0;
};

struct IdentityCase {
  const char* name;
  std::vector<FileState> attempts;      // the state at each attempt, in order
  std::optional<std::string> identity;  // std::nullopt: the wait was given up
  std::vector<std::int64_t> sleeps;
  std::string output;  // "@" stands for the identity file's path
};

// Names the row in failure reports instead of dumping its bytes.
void PrintTo(const IdentityCase& row, std::ostream* os) { *os << row.name; }

std::string withPath(std::string text, const std::string& path) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path);
  return text;
}

using namespace std::string_literals;

const IdentityCase kIdentityCases[] = {
    {"PresentAtOnce", {content("dev-1")}, "dev-1", {}, "成功读取文件内容: dev-1\n"},
    {"TrailingLineBreakIsKept", {content("dev-1\n")}, "dev-1\n", {}, "成功读取文件内容: dev-1\n\n"},
    {"OnlyALineBreakCountsAsContent", {content("\n")}, "\n", {}, "成功读取文件内容: \n\n"},
    {"NulBytesAreKept", {content("a\0b\n"s)}, "a\0b\n"s, {}, "成功读取文件内容: a\0b\n\n"s},
    {"CreatedAfterBeingMissing",
     {kMissing, content("dev-2")},
     "dev-2",
     {10},
     "文件不存在，等待10s后重试...\n成功读取文件内容: dev-2\n"},
    {"UnreadableWaitsAMinute",
     {kDirectory, content("dev-3")},
     "dev-3",
     {60},
     "读取文件时出错: read @: Is a directory，等待1分钟后重试...\n成功读取文件内容: dev-3\n"},
    {"EmptyWaitsTenSeconds",
     {content(""), content("dev-4")},
     "dev-4",
     {10},
     "文件为空，等待10s后重试...\n成功读取文件内容: dev-4\n"},
    {"EveryFailureInTurn",
     {kMissing, kDirectory, content(""), kMissing, content("dev-5")},
     "dev-5",
     {10, 60, 10, 10},
     "文件不存在，等待10s后重试...\n"
     "读取文件时出错: read @: Is a directory，等待1分钟后重试...\n"
     "文件为空，等待10s后重试...\n"
     "文件不存在，等待10s后重试...\n"
     "成功读取文件内容: dev-5\n"},
    // Asked to stop, the agent leaves whichever wait it is in, at once.
    {"StopRequestEndsTheWait",
     {kMissing, kDirectory, kStopRequest},
     std::nullopt,
     {10, 60},
     "文件不存在，等待10s后重试...\n"
     "读取文件时出错: read @: Is a directory，等待1分钟后重试...\n"},
};

class IdentityWait : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityWait, ReportsEachAttemptAndReturnsTheContentAsRead) {
  const IdentityCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "Deviceld.txt";
  putInPlace(c.attempts.front(), path);
  ScriptedClock clock(path, {c.attempts.begin() + 1, c.attempts.end()});
  RecordingConsole console;

  EXPECT_EQ(waitForDeviceIdentity(path, console, clock), c.identity);
  EXPECT_EQ(console.text(), withPath(c.output, path));
  EXPECT_EQ(clock.sleeps, c.sleeps);
}

INSTANTIATE_TEST_SUITE_P(Attempts, IdentityWait, ::testing::ValuesIn(kIdentityCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DeviceDirectoryLock, WaitsForTheDirectoryAsForTheIdentityThenHoldsItsLock) {
  TempDir dir;
  const std::string path = dir / "device";
  // Missing, then a file where the directory should be, then the directory.
  ScriptedClock clock(path, {content("not a directory"), kDirectory});
  RecordingConsole console;
  RecordingConsole errors;

  std::optional<Fd> held = lockDeviceDirectory(path, console, errors, clock);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(console.text(),
            withPath("文件不存在，等待10s后重试...\n"
                     "读取文件时出错: open @: Not a directory，等待1分钟后重试...\n",
                     path));
  EXPECT_EQ(clock.sleeps, (std::vector<std::int64_t>{10, 60}));
  EXPECT_EQ(errors.text(), "");
  // Taking it creates nothing.
  EXPECT_TRUE(std::filesystem::is_empty(path));

  // A second agent on the same directory ends at once, with one line.
  ScriptedClock noWait(path, {});
  RecordingConsole secondConsole;
  RecordingConsole secondErrors;
  EXPECT_FALSE(lockDeviceDirectory(path, secondConsole, secondErrors, noWait).has_value());
  EXPECT_EQ(secondErrors.text(), "另一个 ota-agent 正在管理 " + path + "，退出\n");
  EXPECT_EQ(secondConsole.text(), "");
  EXPECT_TRUE(noWait.sleeps.empty());

  // The lock goes with its descriptor.
  held.reset();
  EXPECT_TRUE(lockDeviceDirectory(path, secondConsole, secondErrors, noWait).has_value());
}

// Asked to stop while it waits for the directory, the agent ends: no lock, and
// no line of another agent.
TEST(DeviceDirectoryLock, StopRequestEndsTheWait) {
  TempDir dir;
  const std::string path = dir / "device";
  ScriptedClock clock(path, {kStopRequest});
  RecordingConsole console;
  RecordingConsole errors;
  EXPECT_FALSE(lockDeviceDirectory(path, console, errors, clock).has_value());
  EXPECT_EQ(console.text(), "文件不存在，等待10s后重试...\n");
  EXPECT_EQ(errors.text(), "");
}

}  // namespace
}  // namespace ota
