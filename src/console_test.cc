#include "console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace ota {
namespace {

TEST(ConsoleTest, PlainLineJoinsOperandsWithOneSpace) {
  RecordingConsole console;
  console.printLine({"成功读取文件内容:", "dev-1\n"});
  console.printLine({"版本号相同，无需下载"});
  EXPECT_EQ(console.text(), "成功读取文件内容: dev-1\n\n版本号相同，无需下载\n");
}

TEST(ConsoleTest, FdConsoleWritesEachMessageAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdConsole console(fds[1]);
  console.write("half a line, no break yet");
  char buffer[64] = {};
  // Nothing is held back: the bytes are readable before any line break or flush.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "half a line, no break yet");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ota
