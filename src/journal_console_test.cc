#include "journal_console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace ota {
namespace {

// A pipe whose read end gives back what a console wrote.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  std::string drain() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct PrefixCase {
  bool downloadFirst;
  std::string written;
  std::string expected;
};

TEST(JournalConsoleTest, EachLineBeginsWithItsPriorityAndKeepsItsText) {
  const PrefixCase cases[] = {
      {false, "下载成功\n", "<6>下载成功\n"},
      {false, "下载文件失败: 下载文件失败，状态码: 404\n",
       "<3>下载文件失败: 下载文件失败，状态码: 404\n"},
      // Before the stop, a failed download touched nothing.
      {true, "下载文件失败: 下载文件失败，状态码: 404\n",
       "<4>下载文件失败: 下载文件失败，状态码: 404\n"},
      {true, "服务器应答中没有版本号，跳过更新\n", "<4>服务器应答中没有版本号，跳过更新\n"},
      // An identity that ends in a line break: the empty line after it is the
      // same message's.
      {false, "成功读取文件内容: dev-1\n\n", "<6>成功读取文件内容: dev-1\n<6>\n"},
      // A command's output spans lines; a line of it that looks like a prefix
      // stays text behind the message's own.
      {false, "启动 carstart.service 失败: 启动服务失败: exit status 1, 输出: one\n<0>two\n",
       "<3>启动 carstart.service 失败: 启动服务失败: exit status 1, 输出: one\n<3><0>two\n"},
      // A line nobody gave a priority is filed with the rest.
      {false, "not a line of the agent\n", "<6>not a line of the agent\n"},
  };
  for (const PrefixCase& c : cases) {
    Pipe pipe;
    JournalConsole console(pipe.writeEnd(), c.downloadFirst);
    console.write(c.written);
    EXPECT_EQ(pipe.drain(), c.expected) << c.written;
  }
}

TEST(JournalConsoleTest, ALineWrittenInPiecesGetsOnePrefix) {
  Pipe pipe;
  JournalConsole console(pipe.writeEnd(), false);
  console.write("版本号相同，");
  console.write("无需下载\n");
  console.printLine({"MD5 检验通过"});
  EXPECT_EQ(pipe.drain(), "<6>版本号相同，无需下载\n<6>MD5 检验通过\n");
}

TEST(JournalConsoleTest, OnlyTheStreamJournalStreamNamesIsTheJournal) {
  Pipe pipe;
  struct stat status {};
  ASSERT_EQ(::fstat(pipe.writeEnd(), &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  EXPECT_TRUE(isJournalStream((device + ":" + inode).c_str(), pipe.writeEnd()));

  Pipe other;
  EXPECT_FALSE(isJournalStream((device + ":" + inode).c_str(), other.writeEnd()));
  const std::string malformed[] = {"",
                                   ":",
                                   device,
                                   device + ":",
                                   ":" + inode,
                                   device + ":" + inode + "x",
                                   " " + device + ":" + inode,
                                   device + ":" + inode + ":1",
                                   "-" + device + ":" + inode};
  for (const std::string& value : malformed) {
    EXPECT_FALSE(isJournalStream(value.c_str(), pipe.writeEnd())) << value;
  }
  EXPECT_FALSE(isJournalStream(nullptr, pipe.writeEnd()));
  EXPECT_FALSE(isJournalStream((device + ":" + inode).c_str(), -1));
}

}  // namespace
}  // namespace ota
