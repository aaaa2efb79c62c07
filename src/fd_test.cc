#include "fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace ota {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOnWhenMoved) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Fd readEnd(fds[0]);
    Fd moved(std::move(readEnd));
    EXPECT_FALSE(readEnd.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), fds[0]);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));

  Fd writeEnd(fds[1]);
  EXPECT_EQ(writeEnd.close(), 0);
  EXPECT_FALSE(writeEnd.valid());
  EXPECT_FALSE(isOpen(fds[1]));
}

TEST(Fd, LoopsNameThePathInTheirFailure) {
  testing::TempDir dir;
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  Status written = writeAll(full.get(), "bytes", "/dev/full");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write /dev/full: No space left on device");
  EXPECT_EQ(written.error().code, ENOSPC);

  Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  char buffer[8];
  Result<size_t> read = readSome(directory.get(), buffer, sizeof buffer, dir.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "read " + dir.path() + ": Is a directory");
  EXPECT_EQ(read.error().code, EISDIR);
}

// A signal that interrupts a blocked read or write, and a write the pipe takes
// only in part, do not end the loop. A timer interrupts both sides every 5 ms:
// the writer blocks on a full pipe while the reader waits before it starts, and
// the reader blocks on the empty pipe while the writer waits before it closes.
TEST(Fd, LoopsGoOnThroughSignalsAndShortWrites) {
  struct sigaction tick {};
  struct sigaction oldAlarm {};
  tick.sa_handler = [](int) {};
  tick.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &tick, &oldAlarm), 0);
  const itimerval every5ms{{0, 5000}, {0, 5000}};
  const itimerval off{};
  constexpr useconds_t kPause = 30000;

  const std::string payload(1 << 20, 'x');
  int toReader[2];
  int counted[2];
  ASSERT_EQ(::pipe(toReader), 0);
  ASSERT_EQ(::pipe(counted), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(toReader[1]);
    ::close(counted[0]);
    ::usleep(kPause);
    ::setitimer(ITIMER_REAL, &every5ms, nullptr);
    size_t total = 0;
    char buffer[4096];
    ssize_t n;
    while ((n = readSome(toReader[0], buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
    ::setitimer(ITIMER_REAL, &off, nullptr);
    const std::string text = std::to_string(total) + (n == 0 ? " end" : " failed");
    ::_exit(writeAll(counted[1], text) ? 0 : 1);
  }
  ::close(toReader[0]);
  ::close(counted[1]);
  ::setitimer(ITIMER_REAL, &every5ms, nullptr);
  const bool wrote = writeAll(toReader[1], payload);
  const int writeErrno = errno;
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::usleep(kPause);
  ::close(toReader[1]);
  ::sigaction(SIGALRM, &oldAlarm, nullptr);

  char buffer[64];
  Result<size_t> n = readSome(counted[0], buffer, sizeof buffer, "the count");
  ::close(counted[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(wrote) << std::strerror(writeErrno);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(std::string(buffer, *n), std::to_string(payload.size()) + " end");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ota
