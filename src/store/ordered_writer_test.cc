#include "store/ordered_writer.h"

#include <fcntl.h>
#include <liburing.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/syscall_notifier.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace ota {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::TmpfsMount;

// Bytes that show a lost, doubled or misplaced piece: each position's value
// depends on the position.
std::string patterned(size_t size, size_t seed = 0) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 4096) % 251);
  return bytes;
}

Fd openForWriting(const std::string& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// Whether this kernel gives the process a ring at all (not under an emulator,
// not where it is switched off).
bool kernelOffersRing() {
  io_uring ring;
  if (io_uring_queue_init(2, &ring, 0) != 0) return false;
  io_uring_queue_exit(&ring);
  return true;
}

// Appends content in pieces of the given sizes, over and over.
Status appendInPieces(OrderedWriter& writer, const std::string& content,
                      const std::vector<size_t>& sizes) {
  size_t at = 0;
  for (size_t i = 0; at < content.size(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], content.size() - at);
    if (Status appended = writer.append(std::string_view(content).substr(at, n)); !appended) {
      return appended;
    }
    at += n;
  }
  return {};
}

// Ignores SIGXFSZ (a write past the file size limit would end the process)
// and sets the limit, both until the object goes away.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  bool set() const { return set_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
  bool set_ = false;
};

class OrderedWriterTest : public ::testing::TestWithParam<WriteEngine> {
 protected:
  OrderedWriter writerFor(const std::string& path) {
    Fd file = openForWriting(path);
    EXPECT_TRUE(file.valid()) << path;
    return OrderedWriter(std::move(file), path, GetParam());
  }

  TempDir dir_;
};

TEST_P(OrderedWriterTest, WritesEveryPieceInItsPlace) {
  // Pieces smaller, equal and larger than a buffer, past the points where the
  // data is flushed or written back early.
  const std::string content = patterned((20 << 20) + 12345);
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  } cases[] = {
      {"one byte, then odd sizes", {1, 4095, 131071, 131072, 131073, 16384}},
      {"whole megabytes", {1 << 20}},
      {"curl-sized pieces", {16384}},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / "file";
    OrderedWriter writer = writerFor(path);
    EXPECT_EQ(writer.usesRing(), GetParam() == WriteEngine::kRing && kernelOffersRing());
    ASSERT_TRUE(appendInPieces(writer, content, c.pieces)) << c.name;
    ASSERT_TRUE(writer.finish()) << c.name;
    EXPECT_TRUE(readFile(path) == content) << c.name;
  }
}

TEST_P(OrderedWriterTest, TruncateStartsTheFileOver) {
  const std::string path = dir_ / "file";
  OrderedWriter writer = writerFor(path);
  // Some written, some still waiting in a buffer: both are dropped.
  ASSERT_TRUE(writer.append(patterned(3 << 20)));
  ASSERT_TRUE(writer.append("a tail that fills no buffer"));
  ASSERT_TRUE(writer.truncate());
  const std::string again = patterned(300'000, 7);
  ASSERT_TRUE(writer.append(again));
  ASSERT_TRUE(writer.finish());
  EXPECT_TRUE(readFile(path) == again);
}

TEST_P(OrderedWriterTest, FullFileSystemFailsNamingThePathAndTheFailureSticks) {
  TmpfsMount small(dir_ / "small", 64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.reason();
  const std::string path = dir_ / "small/file";
  OrderedWriter writer = writerFor(path);
  Status appended = appendInPieces(writer, patterned(512 * 1024), {16384});
  Status finished = writer.finish();
  // With a ring the failure may only show when the writes are waited for.
  const Status& failed = appended ? finished : appended;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write " + path + ": No space left on device");
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, failed.error().message);
  Status later = writer.append("more");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, failed.error().message);
}

// A write that moves only part of its bytes (here cut by the file size limit)
// goes on with the rest, and its failure is reported: nothing is lost silently.
// The limit falls in the last write.
TEST_P(OrderedWriterTest, AShortWriteIsContinuedAndItsFailureReported) {
  const std::string path = dir_ / "file";
  const std::string content = patterned(250'000);
  constexpr size_t kLimit = 200'000;
  OrderedWriter writer = writerFor(path);
  Status appended, finished;
  {
    FileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.set());
    appended = writer.append(content);
    finished = writer.finish();
  }
  const Status& failed = appended ? finished : appended;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write " + path + ": File too large");
  EXPECT_TRUE(readFile(path) == content.substr(0, kLimit));
}

INSTANTIATE_TEST_SUITE_P(Engines, OrderedWriterTest,
                         ::testing::Values(WriteEngine::kRing, WriteEngine::kPlain),
                         [](const auto& engine) {
                           return std::string(engine.param == WriteEngine::kRing ? "Ring"
                                                                                 : "Plain");
                         });

// Where a filter forbids the ring (as a container's may), the ring writer
// writes the same bytes through write() and says nothing. Run in a child: the
// filter cannot be taken off again.
TEST(OrderedWriterFallbackTest, ARingTheKernelRefusesFallsBackToPlainWrites) {
#if defined(OTA_TESTS_UNDER_EMULATOR)
  GTEST_SKIP() << "the emulator offers no ring: every test here runs the fallback";
#else
  TempDir dir;
  const std::string path = dir / "file";
  const std::string content = patterned(1 << 20);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = sizeof filter / sizeof filter[0], .filter = filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(3);
    }
    OrderedWriter writer(openForWriting(path), path, WriteEngine::kRing);
    const bool ring = writer.usesRing();
    const bool wrote = writer.append(content) && writer.finish();
    ::_exit(ring ? 1 : wrote ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the ring was used anyway, 2: writing failed, 3: no filter";
  EXPECT_TRUE(readFile(path) == content);
#endif
}

#if !defined(OTA_TESTS_UNDER_EMULATOR)
// The kernel refuses io_uring_enter calls numbered first..last (from 0; last
// -1: every one from first on) with error, through a seccomp filter whose
// answers come from a thread of the process; the other calls run.
struct EnterRefusal {
  const char* what;
  int error;
  int first;
  int last;
  bool ringKept;  // still writing through the ring at the end
};

// Never returns: runs in a child, whose filter cannot be taken off again, and
// exits 0 when the writer gave every byte of content to path and used the ring
// as the case says, and a later writer asked for a ring the same way.
[[noreturn]] void writeUnderRefusals(const EnterRefusal& c, const std::string& path,
                                     const std::string& content) {
  const bool watched =
      testing::notifySyscalls({__NR_io_uring_enter}, [&c, call = 0](const seccomp_notif&) mutable {
        const int n = call++;
        return n >= c.first && (c.last < 0 || n <= c.last) ? c.error : 0;
      });
  if (!watched) ::_exit(3);
  OrderedWriter writer(openForWriting(path), path, WriteEngine::kRing);
  if (!writer.usesRing()) ::_exit(4);
  Status appended = appendInPieces(writer, content, {16384, 200'000, 1});
  Status finished = writer.finish();
  if (!appended || !finished) {
    std::fprintf(stderr, "%s\n", (appended ? finished : appended).error().message.c_str());
    ::_exit(1);
  }
  if (writer.usesRing() != c.ringKept) ::_exit(5);
  // A refused ring is not asked for again; a shortage passes.
  OrderedWriter later(openForWriting(path + ".later"), path + ".later", WriteEngine::kRing);
  ::_exit(later.usesRing() == c.ringKept ? 0 : 6);
}
#endif

// A ring the kernel set up and then refuses (a filter that allows
// io_uring_setup but not io_uring_enter, a kernel that refuses a request)
// gives way to write() without losing a byte, for the rest of the process's
// life; a refusal that passes is asked again and the ring stays.
TEST(OrderedWriterFallbackTest, ARingRefusedOnceSetUpFallsBackWithoutLosingBytes) {
#if defined(OTA_TESTS_UNDER_EMULATOR)
  GTEST_SKIP() << "the emulator offers no ring";
#else
  if (!kernelOffersRing()) GTEST_SKIP() << "this kernel offers no ring";
  const EnterRefusal cases[] = {
      {"EPERM from the first enter", EPERM, 0, -1, false},
      {"ENOSYS from the first enter", ENOSYS, 0, -1, false},
      {"EINVAL from the first enter", EINVAL, 0, -1, false},
      {"EOPNOTSUPP from the first enter", EOPNOTSUPP, 0, -1, false},
      // Some buffers written, some in flight, some waited for.
      {"EPERM after some writes", EPERM, 6, -1, false},
      {"EAGAIN three times", EAGAIN, 0, 2, true},
      {"EBUSY twice, later on", EBUSY, 4, 5, true},
      {"EINTR now and then", EINTR, 1, 3, true},
  };
  TempDir dir;
  const std::string content = patterned((17 << 20) + 4321);
  for (const EnterRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "file";
    ::unlink(path.c_str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) writeUnderRefusals(c, path, content);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: writing failed, 3: no filter, 4: no ring to begin "
                                         "with, 5: ring used or not against the case, 6: the "
                                         "later writer";
    EXPECT_TRUE(readFile(path) == content);
  }
#endif
}

#if !defined(OTA_TESTS_UNDER_EMULATOR)
// Holds the calling thread's io_uring workers: one worker for work of bounded
// time (file reads and writes) at most, kept busy by a read into a page that
// is not there until release() (userfaultfd). Work queued behind it waits.
class HeldRingWorker {
 public:
  // Empty when the kernel offers what it needs; otherwise why not.
  std::string setUp() {
    if (io_uring_queue_init(4, &ring_, 0) != 0) return "no ring";
    ringReady_ = true;
    // The task's workers come with its first request.
    if (!submit([](io_uring_sqe* sqe) { io_uring_prep_nop(sqe); }) || !reap(1)) {
      return "no request through the ring";
    }
    unsigned most[2] = {1, 0};
    if (io_uring_register_iowq_max_workers(&ring_, most) != 0) return "no bound on the workers";
    faults_ = Fd(static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC)));
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    if (!faults_.valid() || ::ioctl(faults_.get(), UFFDIO_API, &api) != 0) return "no userfaultfd";
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* area = ::mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return "no memory";
    area_ = static_cast<char*>(area);
    uffdio_register watched{
        .range = {.start = reinterpret_cast<std::uintptr_t>(area_), .len = page_},
        .mode = UFFDIO_REGISTER_MODE_MISSING,
        .ioctls = 0};
    if (::ioctl(faults_.get(), UFFDIO_REGISTER, &watched) != 0) return "no missing-page watch";
    source_ = Fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!submit(
            [this](io_uring_sqe* sqe) { io_uring_prep_read(sqe, source_.get(), area_, 16, 0); })) {
      return "no read through the ring";
    }
    pollfd fault{.fd = faults_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&fault, 1, 5000) != 1) return "the worker did not reach the missing page";
    return "";
  }
  int ringFd() const { return ring_.ring_fd; }
  // Lets the worker go on, then waits until the work queued behind it is done.
  bool releaseAndWaitForWhatIsQueued() {
    static char behind[64];
    if (!submit([](io_uring_sqe* sqe) { io_uring_prep_read(sqe, -1, behind, 1, 0); })) {
      return false;
    }
    const std::string page(page_, 'p');
    uffdio_copy copy{.dst = reinterpret_cast<std::uintptr_t>(area_),
                     .src = reinterpret_cast<std::uintptr_t>(page.data()),
                     .len = page_,
                     .mode = 0,
                     .copy = 0};
    return ::ioctl(faults_.get(), UFFDIO_COPY, &copy) == 0 && reap(2);
  }
  ~HeldRingWorker() {
    if (ringReady_) io_uring_queue_exit(&ring_);
  }

 private:
  template <typename Prepare>
  bool submit(Prepare prepare) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) return false;
    prepare(sqe);
    sqe->flags |= IOSQE_ASYNC;
    return io_uring_submit(&ring_) == 1;
  }
  bool reap(int count) {
    for (int i = 0; i < count; ++i) {
      io_uring_cqe* cqe = nullptr;
      if (io_uring_wait_cqe(&ring_, &cqe) != 0) return false;
      io_uring_cqe_seen(&ring_, cqe);
    }
    return true;
  }

  io_uring ring_{};
  bool ringReady_ = false;
  Fd faults_;
  Fd source_;
  char* area_ = nullptr;
  size_t page_ = 0;
};
#endif

// A ring the kernel refuses while it still holds a write (the wait for it
// refused too) is given up with that write of unknown fate, which may land
// later. Truncating the file then would let it put old bytes among the new
// ones, unseen by the digests taken as the new bytes were given: the truncate
// fails instead, and the download with it. Run in a child: the filter and the
// bound on the workers cannot be taken off again.
TEST(OrderedWriterFallbackTest, AWriteStillHeldByAGivenUpRingNeverLandsAfterATruncate) {
#if defined(OTA_TESTS_UNDER_EMULATOR)
  GTEST_SKIP() << "the emulator offers no ring";
#else
  if (!kernelOffersRing()) GTEST_SKIP() << "this kernel offers no ring";
  TempDir dir;
  const std::string path = dir / "file";
  const std::string held = patterned(128 << 10, 1);  // one buffer of the writer
  const std::string after = patterned(64 << 10, 2);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Fd report(pipeFds[1]);
    auto exitWith = [&](int code, const std::string& why) {
      (void)writeAll(report.get(), why);
      ::_exit(code);
    };
    HeldRingWorker worker;
    if (std::string unavailable = worker.setUp(); !unavailable.empty()) exitWith(3, unavailable);
    static std::atomic<bool> refuse{false};
    const int workerRing = worker.ringFd();
    const bool watched =
        testing::notifySyscalls({__NR_io_uring_enter}, [workerRing](const seccomp_notif& call) {
          return refuse && static_cast<int>(call.data.args[0]) != workerRing ? EPERM : 0;
        });
    if (!watched) exitWith(3, "no seccomp filter");
    OrderedWriter writer(openForWriting(path), path, WriteEngine::kRing);
    if (!writer.usesRing()) exitWith(3, "the writer got no ring");
    // The buffer's write is queued behind the held worker.
    if (!writer.append(held)) exitWith(4, "append");
    refuse = true;
    Status truncated = writer.truncate();
    if (truncated) {
      if (!writer.append(after) || !writer.finish()) exitWith(4, "writing after the truncate");
    }
    if (!worker.releaseAndWaitForWhatIsQueued()) exitWith(4, "release");
    if (!truncated) exitWith(0, truncated.error().message);
    exitWith(readFile(path) == after ? 0 : 1, "the file after the truncate");
  }
  ::close(pipeFds[1]);
  Fd report(pipeFds[0]);
  std::string why(4096, '\0');
  const ssize_t got = readSome(report.get(), why.data(), why.size());
  why.resize(got > 0 ? static_cast<size_t>(got) : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << why;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a late write landed after the truncate, 4: " << why;
  // The truncate failed, naming the file, so the download fails too.
  EXPECT_EQ(why, "truncate " + path +
                     ": writes the kernel still held when the ring was given up may land after it");
#endif
}

}  // namespace
}  // namespace ota
