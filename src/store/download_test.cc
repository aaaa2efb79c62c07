#include "store/download.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "store/file_digest.h"
#include "store/md5.h"
#include "support/agent_process.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace ota {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::gzipped;
using testing::hasHeader;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using testing::modeOf;
using testing::peakResidentKiB;
using testing::rawAnswer;
using testing::RawAnswer;
using testing::rawHeader;
using testing::RawServer;
using testing::readFile;
using testing::TempDir;
using testing::TmpfsMount;
using testing::writeFile;

// The literal is split after the escape because a hex escape takes in every hex digit that
// follows: joined up, the E of ELF would become part of it.
constexpr const char* kPackage =
    "\x7f"
    "ELF package bytes\n\0tail";
// The length is given because the body holds a NUL: 1 + 18 + 1 + 4 = 24 bytes. Built from the
// pointer alone, the string would end before the NUL, and a download that stopped there would go
// unnoticed.
const std::string kPackageBytes(kPackage, 24);

// Block i of a large generated body: a fixed pseudo-random block with i stamped
// in every 4 KiB, so a lost, doubled or reordered block changes the checksum.
constexpr size_t kBlockSize = 1024 * 1024;
void fillBlock(size_t index, std::string& block) {
  // Generated by the first call and kept; later calls only copy it and stamp the index, which
  // keeps 300 blocks cheap both for the server and for the expected checksum.
  static const std::string base = [] {
    std::string bytes(kBlockSize, '\0');
    uint32_t state = 1;
    for (char& c : bytes) {
      // A linear congruential step that wraps at 32 bits. The byte is taken from the top because
      // the low bits of such a generator repeat after a short period.
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    return bytes;
  }();
  block = base;
  // 1 MiB / 4096 gives 256 stamps per block, each the raw bytes of index. Blocks differ nowhere
  // else, so without them two swapped blocks would give the same checksum.
  for (size_t at = 0; at < kBlockSize; at += 4096) std::memcpy(&block[at], &index, sizeof index);
}

// Checksums a file in pieces of 1 MiB, so that a body of hundreds of MiB is never held whole. A
// file that cannot be opened gives 0 and leaves *size as it was, which is why callers start it at
// 0 and compare the size as well as the checksum.
uint32_t fileCrc(const std::string& path, size_t* size) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  uint32_t crc = crc32(0, nullptr, 0);
  std::string buffer(kBlockSize, '\0');
  *size = 0;
  while (size_t got = std::fread(buffer.data(), 1, buffer.size(), file)) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
    *size += got;
  }
  std::fclose(file);
  return crc;
}

// Every case runs over both ways of writing the file.
class DownloadTest : public ::testing::TestWithParam<WriteEngine> {
 protected:
  DownloadTest()
      : server_([this](httplib::Server& s) {
          s.Get("/pkg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kPackageBytes, "application/octet-stream");
          });
          s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html><body>Not Found</body></html>", "text/html");
          });
          s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "application/octet-stream");
          });
          s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd", 302);
          });
          s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/pkg", 301);
          });
          s.Get("/pauses/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
            auto pause = std::chrono::milliseconds(std::stoi(req.matches[1]));
            res.status = 200;  // a range asked for is ignored
            res.set_chunked_content_provider(
                "application/octet-stream",
                [this, pause, sent = 0](size_t, httplib::DataSink& sink) mutable {
                  if (sent == 3) {
                    sink.done();
                    return true;
                  }
                  if (sent > 0 && !server_.pause(pause)) return false;
                  sink.write("piece", 5);
                  ++sent;
                  return true;
                });
          });
          // A body of that many bytes that announces its length, or does not.
          s.Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 's'),
                            "application/octet-stream");
          });
          s.Get("/unsized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            const size_t size = std::stoul(req.matches[1]);
            res.set_chunked_content_provider(
                "application/octet-stream",
                [size, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                  if (sent == size) {
                    sink.done();
                    return true;
                  }
                  const std::string piece(std::min<size_t>(64 << 10, size - sent), 'u');
                  sent += piece.size();
                  return sink.write(piece.data(), piece.size());
                });
          });
          s.Get("/large", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kLargeBlocks * kBlockSize, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                       std::string block;
                                       fillBlock(offset / kBlockSize, block);
                                       return sink.write(block.data(), block.size());
                                     });
          });
        }) {}

  std::string url(const char* path) { return server_.url(path); }

  Result<DownloadedFile> download(const std::string& address, const std::string& target,
                                  const RequestLimits& limits = {}) {
    return PackageDownloader(target, {}, {.request = limits}, console_, clock_, GetParam())
        .download(address);
  }
  Result<DownloadedFile> downloadWithin(const DownloadLimits& limits, const std::string& address,
                                        const std::string& target, std::string_view md5 = {}) {
    return PackageDownloader(target, {}, limits, console_, clock_, GetParam())
        .download(address, md5);
  }

  static constexpr size_t kLargeBlocks = 300;
  TempDir dir_;
  RecordingConsole console_;
  FakeClock clock_;
  LoopbackServer server_;
};

// Covers a plain body, a redirect, an empty body and an error page. The two fallback texts in the
// digest comparison differ on purpose: if both digests failed, "failed" and "unreadable" would
// still not compare equal.
TEST_P(DownloadTest, WritesTheBodyOfEachAnswerIntoTheFile) {
  struct Case {
    const char* path;
    std::string content;
    const char* failure;  // nullptr: success
  } cases[] = {
      {"/pkg", kPackageBytes, nullptr},
      {"/moved", kPackageBytes, nullptr},
      {"/empty", "", nullptr},
      {"/missing", "<html><body>Not Found</body></html>", "下载文件失败，状态码: 404"},
  };
  for (const Case& c : cases) {
    const std::string target = dir_ / "main.tmp";
    writeFile(target, std::string(4096, 'o'));  // an older, longer file is cut to the new body
    auto downloaded = download(url(c.path), target, {});
    if (c.failure == nullptr) {
      ASSERT_TRUE(downloaded) << c.path << ": " << downloaded.error().message;
      // The digest of what was written, computed on the way.
      EXPECT_EQ(downloaded->md5.value_or("failed"), calculateFileMD5(target).value_or("unreadable"))
          << c.path;
    } else {
      ASSERT_FALSE(downloaded) << c.path;
      EXPECT_EQ(downloaded.error().message, c.failure);
    }
    // Checked after the failure too: the status is judged only once the transfer has ended, so the
    // 404 page has replaced the old 4096 bytes by then.
    EXPECT_TRUE(readFile(target) == c.content) << c.path;
  }
}

TEST_P(DownloadTest, CreatesTheFileAndMissingParentsWithTheirModes) {
  // The kernel clears the umask's bits from the mode passed to open and mkdir. A umask of 0
  // therefore shows the modes the code asks for, and 022 shows that it respects the umask: 0666
  // without 022 is 0644.
  const mode_t old = ::umask(0);
  const std::string parent = dir_ / "device/master";
  auto downloaded = download(url("/pkg"), parent + "/main.tmp", {});
  const mode_t fileMode = modeOf(parent + "/main.tmp");
  const mode_t dirMode = modeOf(parent);
  ::umask(022);
  auto again = download(url("/pkg"), dir_ / "fresh.tmp", {});
  ::umask(old);

  // The assertions wait until here because the umask belongs to the whole process: one that
  // returned earlier would leave it changed for the tests that follow.
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(readFile(parent + "/main.tmp"), kPackageBytes);
  EXPECT_EQ(fileMode, 0666u);
  EXPECT_EQ(dirMode, 0755u);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(modeOf(dir_ / "fresh.tmp"), 0644u);
}

// The three targets fail at different steps. For blocker/main.tmp the parent exists, as a regular
// file, and open() fails. For blocker/deeper/main.tmp the stat() of the parent already fails, with
// an error other than ENOENT, so no directory is attempted. The last target is itself a directory,
// which cannot be opened for writing.
TEST_P(DownloadTest, FileSystemFailuresAreReturned) {
  writeFile(dir_ / "blocker", "a regular file");
  struct Case {
    std::string target;
    const char* reason;
  } cases[] = {
      {dir_ / "blocker/main.tmp", "Not a directory"},
      {dir_ / "blocker/deeper/main.tmp", "Not a directory"},
      {dir_.path(), "Is a directory"},
  };
  for (const Case& c : cases) {
    auto downloaded = download(url("/pkg"), c.target, {});
    ASSERT_FALSE(downloaded) << c.target;
    EXPECT_THAT(downloaded.error().message, HasSubstr(c.reason)) << c.target;
  }
}

// With a ring, the failed write is learnt after the bytes were handed over:
// it still ends the download, named like the other file failures, and no
// resume is tried.
TEST_P(DownloadTest, FullFileSystemFailsTheDownloadNamingTheFile) {
  // 64 KiB against a body of 300 MiB: the space runs out long before the transfer could end. Where
  // the mount cannot be made, the test is skipped with the reason instead of failing.
  TmpfsMount small(dir_ / "small", 64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.reason();
  const std::string target = dir_ / "small/main.tmp";
  auto downloaded = download(url("/large"), target, {.stall = 30s});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "write " + target + ": No space left on device");
  // A resume would have printed a line. The failed write marks the failure as the sink's own, so
  // mayContinue() refuses although part of a 200 answer is held.
  EXPECT_EQ(console_.text(), "");
}

// The absent parent directory is the witness: the sink creates it, and the file, only when a final
// answer begins. A redirect to file:, an empty address, one without a scheme and one with another
// scheme all have to fail before that, with the error naming the GET.
TEST_P(DownloadTest, FailedRequestWritesNoFile) {
  const std::string parent = dir_ / "absent";
  const std::string target = parent + "/main.tmp";
  for (const std::string& address : {url("/to-file"), std::string(""), std::string("pkg/main"),
                                     std::string("ftp://127.0.0.1/pkg")}) {
    auto downloaded = download(address, target, {});
    ASSERT_FALSE(downloaded) << address;
    EXPECT_TRUE(downloaded.error().message.starts_with("GET \"")) << downloaded.error().message;
    EXPECT_FALSE(exists(parent)) << address;
  }
}

TEST_P(DownloadTest, PathWithNulByteFails) {
  // The explicit length 9 keeps the NUL inside the path (4 + 1 + 4); without it the string would
  // be plain "main", a valid path. checkPath() has to refuse it before a request is made.
  auto downloaded = download(url("/pkg"), std::string("main\0.tmp", 9), {});
  ASSERT_FALSE(downloaded);
  EXPECT_THAT(downloaded.error().message, HasSubstr("NUL"));
  EXPECT_FALSE(exists(dir_ / "main"));
}

TEST_P(DownloadTest, LargeBodyArrivesIntact) {
  const std::string target = dir_ / "large.tmp";
  auto downloaded = download(url("/large"), target, {.stall = 30s});
  ASSERT_TRUE(downloaded) << downloaded.error().message;

  // The checksum is carried from block to block by passing the previous value in, so the expected
  // value needs one block in memory instead of 300 MiB. The order of the blocks counts in it.
  uint32_t expected = crc32(0, nullptr, 0);
  std::string block;
  for (size_t i = 0; i < kLargeBlocks; ++i) {
    fillBlock(i, block);
    expected = crc32(expected, reinterpret_cast<const Bytef*>(block.data()), kBlockSize);
  }
  size_t size = 0;
  EXPECT_EQ(fileCrc(target, &size), expected);
  EXPECT_EQ(size, kLargeBlocks * kBlockSize);
  EXPECT_EQ(downloaded->md5.value_or("failed"), calculateFileMD5(target).value_or("unreadable"));
}

TEST_P(DownloadTest, GzipPackageStreamsIntoTheFileWithoutGrowingMemory) {
  // 256 MiB of text sent as 32 gzip members of 8 MiB each, about 40 KiB apiece.
  constexpr int kMembers = 32;
  // How many gzip members the next answer sends. It is atomic because the test changes it while
  // the server's worker thread reads it: 1 for the first small download, then kMembers.
  std::atomic<int> members{1};
  std::string text;
  while (text.size() < (8u << 20)) text += "package line " + std::to_string(text.size()) + "\n";
  // The loop stops only after passing 8 MiB, so the text is cut back to exactly that size; the
  // size expected of the file is a multiple of it.
  text.resize(8u << 20);
  const std::string member = testing::gzipped(text);
  LoopbackServer server([&](httplib::Server& s) {
    // One worker: each new worker thread of the server would add its own memory.
    s.new_task_queue = [] { return new httplib::ThreadPool(1); };
    // Sends the same compressed member again and again. Gzip members placed one after another form
    // a valid stream that decodes to the texts joined together, so one small buffer in the server
    // yields a body of 256 MiB.
    s.Get("/gzip", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_chunked_content_provider("application/octet-stream",
                                       [&, sent = 0](size_t, httplib::DataSink& sink) mutable {
                                         // Counts the calls of this answer alone. With 32 members,
                                         // calls 1 to 32 each send one and the 33rd ends the body.
                                         if (sent++ == members.load()) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(member.data(), member.size());
                                       });
    });
  });
  // The decoded file is the text repeated, so its checksum is chained over the same buffer once
  // per member.
  uint32_t expected = crc32(0, nullptr, 0);
  for (int i = 0; i < kMembers; ++i) {
    expected = crc32(expected, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uInt>(text.size()));
  }
  // A small download first sets up the client library, the server's thread and
  // the buffers that every download has.
  const std::string target = dir_ / "gzip.tmp";
  ASSERT_TRUE(download(server.url("/gzip"), target, {.stall = 30s}));
  console_.clear();
  members = kMembers;
  // A peak, not the current use: memory taken during the download and released before the second
  // reading still counts. The server runs in this same process, so its own buffers are part of the
  // figure.
  const long before = peakResidentKiB(::getpid());
  auto downloaded = download(server.url("/gzip"), target, {.stall = 30s});
  const long after = peakResidentKiB(::getpid());
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  size_t size = 0;
  EXPECT_EQ(fileCrc(target, &size), expected);
  // 32 * 8 MiB = 268435456 bytes, so a decoder that stopped after the first member would be caught
  // here.
  EXPECT_EQ(size, kMembers * text.size());
  // Hashed as decoded, as it lands in the file.
  EXPECT_EQ(downloaded->md5.value_or("failed"), calculateFileMD5(target).value_or("unreadable"));
  std::cout << "peak resident " << before << " KiB before, " << after << " KiB after\n";
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in its quarantine.
  EXPECT_LE(after - before, 1024);
#endif
}

TEST_P(DownloadTest, StallBound) {
  const std::string target = dir_ / "main.tmp";
  auto patient = download(url("/pauses/100"), target, {.stall = 500ms});
  ASSERT_TRUE(patient) << patient.error().message;
  EXPECT_EQ(readFile(target), "piecepiecepiece");
  EXPECT_EQ(console_.text(), "");

  // Without a validator each break starts over, and stalls at the same place.
  auto stalled = download(url("/pauses/2000"), target, {.stall = 300ms});
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().message, HasSubstr("no data received"));
  EXPECT_EQ(testing::countOf(console_.text(), "下载中断，从第 0 字节继续: "), 5) << console_.text();
  EXPECT_EQ(readFile(target), "piece");  // the part already written stays
}

// A package larger than the bound fails: at once when its length is
// announced, as it passes the bound when not.
TEST_P(DownloadTest, APackageLargerThanTheBoundFails) {
  const std::string target = dir_ / "main.tmp";
  const struct {
    const char* path;
    const char* failure;  // nullptr: it arrives
    size_t mostWritten;
  } cases[] = {
      {"/sized/64", nullptr, 64},
      {"/unsized/64", nullptr, 64},
      {"/sized/65", "安装包 65 字节，超过大小上限 64 字节", 0},
      {"/sized/1048577", "安装包 1048577 字节，超过大小上限 64 字节", 0},
      {"/unsized/1048577", "安装包超过大小上限 64 字节", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto downloaded = downloadWithin({.largest = 64}, url(c.path), target);
    if (c.failure == nullptr) {
      ASSERT_TRUE(downloaded) << downloaded.error().message;
    } else {
      ASSERT_FALSE(downloaded);
      EXPECT_EQ(downloaded.error().message, c.failure);
    }
    EXPECT_LE(readFile(target).size(), c.mostWritten);
  }
}

// A download leaves the reserve free on the file system that holds its file:
// an announced length that would take it below fails before the first byte,
// a body that does not say its length fails once it would. The reserve is
// the larger of its bytes and its share of the file system.
TEST_P(DownloadTest, ADownloadLeavesTheReserveFree) {
  constexpr size_t kMiB = 1 << 20;
  TmpfsMount small(dir_ / "small", 8 * kMiB);
  if (!small.mounted()) GTEST_SKIP() << small.reason();
  const std::string target = dir_ / "small/main.tmp";
  const struct {
    const char* path;
    DiskReserve reserve;
    const char* failure;  // nullptr: it arrives; else how the failure starts
  } cases[] = {
      {"/sized/5242880", {.bytes = 2 * kMiB}, nullptr},
      {"/unsized/5242880", {.bytes = 2 * kMiB}, nullptr},
      {"/sized/7340032",
       {.bytes = 2 * kMiB},
       "文件系统可用空间不足: 可用 8388608 字节（8 MiB），须保留 2097152 字节（2 MiB），下载还需 "
       "7340032 字节（7 MiB）"},
      {"/unsized/7340032", {.bytes = 2 * kMiB}, "文件系统可用空间不足: 可用 "},
      {"/sized/3145728", {.bytes = kMiB, .percent = 50}, nullptr},
      {"/sized/5242880",
       {.bytes = kMiB, .percent = 50},
       "文件系统可用空间不足: 可用 8388608 字节（8 MiB），须保留 4194304 字节（4 MiB），下载还需 "
       "5242880 字节（5 MiB）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.reserve.percent) + "%");
    auto downloaded = downloadWithin({.reserve = c.reserve}, url(c.path), target);
    const size_t written = readFile(target).size();
    if (c.failure == nullptr) {
      ASSERT_TRUE(downloaded) << downloaded.error().message;
      EXPECT_EQ(std::to_string(written),
                std::string(c.path).substr(std::string(c.path).rfind('/') + 1));
      continue;
    }
    ASSERT_FALSE(downloaded);
    EXPECT_THAT(downloaded.error().message, ::testing::StartsWith(c.failure));
    // Before the first byte when the length was told; no further than the
    // reserve (and one piece) when not.
    if (std::string(c.path).starts_with("/sized")) {
      EXPECT_EQ(written, 0u);
    } else {
      EXPECT_LE(written, 8 * kMiB - c.reserve.bytes + (64 << 10));
    }
  }
}

// A package of 100 bytes whose transfers break in the middle.
const std::string kWhole = [] {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>('A' + i % 50);
  return bytes;
}();

// A 200 answer announcing the whole package and sending its first `sent` bytes.
RawAnswer wholeCutAt(size_t sent, std::string_view headers = "") {
  return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n" + std::string(headers) + "\r\n" +
              kWhole.substr(0, sent),
          0ms, ""};
}
// A 206 answer with Content-Range bytes from-99/100 sending bytes from..sentTo
// of body (kWhole unless given).
RawAnswer rangeFrom(size_t from, size_t sentTo = 100, std::string_view headers = "",
                    const std::string& body = kWhole) {
  return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
              "-99/100\r\nContent-Length: " + std::to_string(100 - from) + "\r\n" +
              std::string(headers) + "\r\n" + body.substr(from, sentTo - from),
          0ms, ""};
}
// Reads the request and closes the connection without an answer.
const RawAnswer kNoAnswer{"", 0ms, ""};
// A strong validator, with which a range may be asked for.
constexpr std::string_view kTag = "ETag: \"v1\"\r\n";

// One entry per request, in the order they came. A request without the header gives "", which is
// how the tests tell a request for the whole file from one for the rest.
std::vector<std::string> rangesAsked(RawServer& server) {
  std::vector<std::string> ranges;
  for (const std::string& request : server.requests())
    ranges.push_back(rawHeader(request, "Range"));
  return ranges;
}

class ResumeTest : public DownloadTest {
 protected:
  // Shared by the cases of a test's loop. That works because each download's first answer opens
  // the file with truncation, so nothing of the previous case remains.
  std::string target_ = dir_ / "main.tmp";
};

TEST_P(ResumeTest, TheAnswerToTheRangeRequestDecides) {
  const std::string other(100, 'n');
  struct Case {
    const char* what;
    RawAnswer answer;
    std::string content;      // the file after a download that succeeds
    const char* failure;      // nullptr: it succeeds
    bool startsOver = false;  // it says so, from byte 0
  } cases[] = {
      {"206 from the break", rangeFrom(50, 100, "ETag: \"v1\"\r\n"), kWhole, nullptr},
      {"200 with a Content-Range from the break",
       {"HTTP/1.1 200 OK\r\nContent-Range: bytes 50-99/100\r\nContent-Length: 50\r\nETag: "
        "\"v1\"\r\n\r\n" +
            kWhole.substr(50),
        0ms, ""},
       kWhole,
       nullptr},
      {"200 starts over", {rawAnswer(200, "", other), 0ms, ""}, other, nullptr, true},
      {"206 from elsewhere",
       {rawAnswer(206, "Content-Range: bytes 0-99/100\r\nETag: \"v1\"\r\n", kWhole), 0ms, ""},
       "",
       "续传的回答范围 \"bytes 0-99/100\" 不接续已下载的 50 字节（共 100 字节）"},
      {"206 of another total",
       {rawAnswer(206, "Content-Range: bytes 50-149/150\r\nETag: \"v1\"\r\n",
                  std::string(100, 'x')),
        0ms, ""},
       "",
       "续传的回答范围 \"bytes 50-149/150\" 不接续已下载的 50 字节（共 100 字节）"},
      {"206 without Content-Range",
       {rawAnswer(206, "ETag: \"v1\"\r\n", kWhole.substr(50)), 0ms, ""},
       "",
       "续传的回答范围 \"\" 不接续已下载的 50 字节（共 100 字节）"},
      {"206 encoded",
       {rawAnswer(206, "Content-Range: bytes 50-99/100\r\nContent-Encoding: br\r\nETag: \"v1\"\r\n",
                  kWhole.substr(50)),
        0ms, ""},
       "",
       "续传的回答带有内容编码 \"br\""},
      {"416",
       {rawAnswer(416, "Content-Range: bytes */100\r\n", ""), 0ms, ""},
       "",
       "下载文件失败，状态码: 416"},
      {"error status", {rawAnswer(404, "", "gone"), 0ms, ""}, "", "下载文件失败，状态码: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.clear();
    RawServer server({wholeCutAt(50, "ETag: \"v1\"\r\n"), c.answer});
    auto downloaded = download(server.url("/pkg"), target_);

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(hasHeader(requests[0], "Range"));
    EXPECT_EQ(rawHeader(requests[1], "Range"), "bytes=50-");
    EXPECT_EQ(rawHeader(requests[1], "If-Range"), "\"v1\"");
    // Bytes as they are, or no range of them could be asked for.
    for (const std::string& request : requests) {
      EXPECT_EQ(rawHeader(request, "Accept-Encoding"), "identity") << request;
    }
    EXPECT_THAT(console_.text(), ::testing::StartsWith("下载中断，从第 50 字节继续: GET \"" +
                                                       server.url("/pkg") + "\": "));
    EXPECT_EQ(testing::countOf(console_.text(), "\n"), c.startsOver ? 2 : 1) << console_.text();
    if (c.startsOver) {
      EXPECT_THAT(console_.text(), ::testing::EndsWith("\n下载中断，从第 0 字节继续: "
                                                       "服务器未按范围续传，发送了整个文件\n"));
    }
    EXPECT_TRUE(clock_.sleeps.empty());
    if (c.failure == nullptr) {
      ASSERT_TRUE(downloaded) << downloaded.error().message;
      EXPECT_TRUE(readFile(target_) == c.content);
      EXPECT_EQ(downloaded->md5.value_or("failed"),
                calculateFileMD5(target_).value_or("unreadable"));
    } else {
      ASSERT_FALSE(downloaded);
      EXPECT_EQ(downloaded.error().message, c.failure);
    }
  }
}

// A build with release keys takes the BLAKE2b-512 beside the MD5, of exactly
// the bytes in the file, through a resume and a start over alike; one without
// takes none.
TEST_P(ResumeTest, Blake2bBesideTheMd5WhenAskedFor) {
  const struct {
    const char* what;
    RawAnswer answer;
  } cases[] = {{"206 from the break", rangeFrom(50, 100, "ETag: \"v1\"\r\n")},
               {"200 starts over", {rawAnswer(200, "", std::string(100, 'n')), 0ms, ""}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool withBlake2b : {true, false}) {
      RawServer server({wholeCutAt(50, "ETag: \"v1\"\r\n"), c.answer});
      auto downloaded =
          PackageDownloader(target_, {}, {}, console_, clock_, GetParam(), withBlake2b)
              .download(server.url("/pkg"));
      ASSERT_TRUE(downloaded) << downloaded.error().message;
      if (!withBlake2b) {
        EXPECT_FALSE(downloaded->blake2b);
        continue;
      }
      ASSERT_TRUE(downloaded->blake2b && *downloaded->blake2b);
      EXPECT_EQ(**downloaded->blake2b,
                calculateFileDigest(target_, DigestKind::kBlake2b512).value_or("unreadable"));
    }
  }
}

// A Last-Modified stands for the file only when the answer was made at least
// a second after it: one of the same second may be of a file replaced within
// that second. Without a validator no range is asked for: the file starts
// over, and says so.
TEST_P(ResumeTest, IfRangeNamesAStrongETagElseADateASecondBeforeTheAnswer) {
  const std::string modified = "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
  const std::string later = "Date: Tue, 15 Nov 1994 08:12:32 GMT\r\n";
  const std::string sameSecond = "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
  struct Case {
    std::string headers;  // of the first answer
    const char* ifRange;  // nullptr: no range asked for
  } cases[] = {
      {"ETag: \"v1\"\r\n" + modified, "\"v1\""},
      {"ETag: W/\"v1\"\r\n" + modified + later, "Tue, 15 Nov 1994 08:12:31 GMT"},
      {modified + later, "Tue, 15 Nov 1994 08:12:31 GMT"},
      {modified + sameSecond, nullptr},
      {modified, nullptr},
      {modified + "Date: yesterday\r\n", nullptr},
      {"ETag: W/\"v1\"\r\n" + later, nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    console_.clear();
    const RawAnswer rest = c.ifRange != nullptr
                               ? rangeFrom(50, 100, c.headers)
                               : RawAnswer{rawAnswer(200, c.headers, kWhole), 0ms, ""};
    RawServer server({wholeCutAt(50, c.headers), rest});
    auto downloaded = download(server.url("/pkg"), target_);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_TRUE(readFile(target_) == kWhole);
    const std::string resumed = server.requests().at(1);
    if (c.ifRange == nullptr) {
      EXPECT_FALSE(hasHeader(resumed, "Range")) << resumed;
      EXPECT_FALSE(hasHeader(resumed, "If-Range")) << resumed;
      EXPECT_THAT(console_.text(), ::testing::StartsWith("下载中断，从第 0 字节继续: "));
      EXPECT_THAT(console_.text(),
                  HasSubstr("（回答没有强 ETag，也没有早于 Date 的 Last-Modified，不能续传）\n"));
    } else {
      EXPECT_EQ(rawHeader(resumed, "Range"), "bytes=50-");
      EXPECT_EQ(rawHeader(resumed, "If-Range"), c.ifRange);
      EXPECT_THAT(console_.text(), ::testing::StartsWith("下载中断，从第 50 字节继续: "));
    }
  }
}

// A server with no validator (or one that does not tell two files apart)
// whose file changed between the break and the resume: the held bytes are not
// spliced onto the new file's.
TEST_P(ResumeTest, WithoutAValidatorTheNewFileIsNotSplicedOntoTheHeldBytes) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string changed(100, 'n');
  const Headers cases[] = {
      {},
      {{"ETag", "W/\"100-5f1\""}},
      // A file replaced within the second the answer was made: both files
      // carry the same date.
      {{"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"},
       {"Date", "Tue, 15 Nov 1994 08:12:31 GMT"}},
  };
  for (const Headers& headers : cases) {
    SCOPED_TRACE(headers.empty() ? "none" : headers.front().first);
    std::atomic<int> requests{0};
    LoopbackServer server([&](httplib::Server& s) {
      s.Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
        for (const auto& [name, value] : headers) res.set_header(name, value);
        if (requests++ > 0) {
          // A range asked for is served from the new file, as servers do.
          res.set_content(changed, "application/octet-stream");
          return;
        }
        res.set_content_provider(kWhole.size(), "application/octet-stream",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(kWhole.data(), 50);
                                   return false;
                                 });
      });
    });
    auto downloaded = download(server.url("/pkg"), target_);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_TRUE(readFile(target_) == changed) << readFile(target_);
    EXPECT_EQ(downloaded->md5.value_or("failed"), calculateFileMD5(target_).value_or(""));
  }
}

// A server that ignores If-Range (busybox httpd, a proxy that drops it) answers
// a changed file with a range of the new one: the held bytes are dropped and the
// whole file is asked for again, without a range; that resume brought nothing.
TEST_P(ResumeTest, ARangeOfAnotherFileStartsTheFileOver) {
  const char* date = "Tue, 15 Nov 1994 08:12:31 GMT";
  const std::string byDate = "ETag: W/\"v1\"\r\nLast-Modified: " + std::string(date) +
                             "\r\nDate: Wed, 16 Nov 1994 08:12:31 GMT\r\n";
  const std::string changed(100, 'n');
  const RawAnswer newFile{rawAnswer(200, "ETag: \"v2\"\r\n", changed), 0ms, ""};
  struct Case {
    const char* what;
    std::string first;    // headers of the answer cut at byte 50
    RawAnswer range;      // the answer to the range request
    const char* dropped;  // the reason printed when the range is dropped; nullptr: appended
  } cases[] = {
      {"another ETag", "ETag: \"v1\"\r\n", rangeFrom(50, 100, "ETag: \"v2\"\r\n", changed),
       "续传的回答属于另一个文件: ETag \"v2\" 而非 \"v1\""},
      {"the same tag made weak", "ETag: \"v1\"\r\n",
       rangeFrom(50, 100, "ETag: W/\"v1\"\r\n", changed),
       "续传的回答属于另一个文件: ETag W/\"v1\" 而非 \"v1\""},
      {"no ETag", "ETag: \"v1\"\r\n", rangeFrom(50, 100, "", changed),
       "续传的回答属于另一个文件: 没有 ETag（应为 \"v1\"）"},
      {"another date", byDate,
       rangeFrom(50, 100, "Last-Modified: Wed, 16 Nov 1994 08:12:31 GMT\r\n", changed),
       "续传的回答属于另一个文件: Last-Modified Wed, 16 Nov 1994 08:12:31 GMT 而非 "
       "Tue, 15 Nov 1994 08:12:31 GMT"},
      {"the same date, another weak tag", byDate,
       rangeFrom(50, 100, "ETag: W/\"v2\"\r\nLast-Modified: " + std::string(date) + "\r\n"),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.clear();
    clock_.sleeps.clear();
    RawServer server({wholeCutAt(50, c.first), c.range, newFile});
    auto downloaded = download(server.url("/pkg"), target_);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(downloaded->md5.value_or("failed"), calculateFileMD5(target_).value_or("unreadable"));
    if (c.dropped == nullptr) {
      EXPECT_TRUE(readFile(target_) == kWhole);
      EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"", "bytes=50-"}));
      continue;
    }
    EXPECT_TRUE(readFile(target_) == changed) << readFile(target_);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"", "bytes=50-", ""}));
    EXPECT_FALSE(hasHeader(requests[2], "If-Range")) << requests[2];
    EXPECT_THAT(console_.text(),
                ::testing::EndsWith("下载中断，从第 0 字节继续: " + std::string(c.dropped) + "\n"));
    EXPECT_EQ(testing::countOf(console_.text(), "\n"), 2) << console_.text();
    EXPECT_EQ(clock_.sleeps, (std::vector<std::int64_t>{2}));
  }
}

// A server that answers every request with a range of another file: each
// resume brings nothing, and the fifth ends the download.
TEST_P(ResumeTest, RangesOfAnotherFileEveryTimeFailTheDownload) {
  // Only two answers are scripted for six requests: the server repeats the last one. After the
  // first range is dropped each request asks for the whole file, yet gets a range with the wrong
  // tag again, which empties the file and sets fromStart() once more. That keeps the failure open
  // to another resume until the five are used up.
  RawServer server({wholeCutAt(50, "ETag: \"v1\"\r\n"), rangeFrom(50, 100, "ETag: \"v2\"\r\n")});
  auto downloaded = download(server.url("/pkg"), target_);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "续传的回答属于另一个文件: ETag \"v2\" 而非 \"v1\"");
  EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"", "bytes=50-", "", "", "", ""}));
  EXPECT_EQ(clock_.sleeps, (std::vector<std::int64_t>{2, 4, 8, 16}));
}

// Nothing new arrives: neither when the link stays down nor when the server
// starts over and breaks at the same place every time.
TEST_P(ResumeTest, FiveResumesWithoutProgressFailWithTheLastReason) {
  struct Case {
    const char* what;
    RawAnswer again;
    const char* range;  // asked by each resume
    const char* reason;
  } cases[] = {
      {"no answer", kNoAnswer, "bytes=50-", "Empty reply from server"},
      {"206 breaking before a byte", rangeFrom(50, 50, kTag), "bytes=50-", "transfer closed"},
      {"200 breaking at the same byte", wholeCutAt(50, kTag), "bytes=50-", "transfer closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.clear();
    clock_.sleeps.clear();
    RawServer server({wholeCutAt(50, kTag), c.again});
    auto downloaded = download(server.url("/pkg"), target_);
    ASSERT_FALSE(downloaded);
    EXPECT_THAT(downloaded.error().message, HasSubstr(c.reason));
    EXPECT_EQ(rangesAsked(server),
              (std::vector<std::string>{"", c.range, c.range, c.range, c.range, c.range}));
    EXPECT_EQ(clock_.sleeps, (std::vector<std::int64_t>{2, 4, 8, 16}));
    EXPECT_EQ(testing::countOf(console_.text(), "下载中断，从第 50 字节继续: "), 5)
        << console_.text();
  }
}

TEST_P(ResumeTest, ProgressStartsTheCountOver) {
  RawServer server({wholeCutAt(50, kTag), kNoAnswer, rangeFrom(50, 60, kTag), kNoAnswer,
                    rangeFrom(60, 100, kTag)});
  auto downloaded = download(server.url("/pkg"), target_);
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_TRUE(readFile(target_) == kWhole);
  EXPECT_EQ(downloaded->md5.value_or("failed"), calculateFileMD5(target_).value_or("unreadable"));
  EXPECT_EQ(rangesAsked(server),
            (std::vector<std::string>{"", "bytes=50-", "bytes=50-", "bytes=60-", "bytes=60-"}));
  // At once, after 2 s; the bytes that arrived start over: at once, after 2 s.
  EXPECT_EQ(clock_.sleeps, (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(testing::countOf(console_.text(), "下载中断，从第 50 字节继续: "), 2);
  EXPECT_EQ(testing::countOf(console_.text(), "下载中断，从第 60 字节继续: "), 2);
}

// A stop request ends the transfer under way at once, and nothing is asked
// again: neither at once nor after a resume wait, which it also ends.
TEST_P(ResumeTest, AStopRequestEndsTheDownloadUnresumed) {
  StopRequest stop;
  const RequestLimits limits{.stop = &stop};
  RawServer stalling({{wholeCutAt(50, kTag).head, 20'000ms, kWhole.substr(50)}});
  std::thread requester([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.request(SIGTERM);
  });
  const auto start = std::chrono::steady_clock::now();
  auto downloaded = download(stalling.url("/pkg"), target_, limits);
  requester.join();
  ASSERT_FALSE(downloaded);
  EXPECT_THAT(downloaded.error().message, HasSubstr("/pkg\": abandoned on SIGTERM"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(stalling.requests().size(), 1u);
  EXPECT_EQ(console_.text(), "");

  // The first resume comes at once; the request comes during the wait before the second.
  StopRequest later;
  clock_.stop = &later;
  clock_.onWait = [&later] { later.request(SIGINT); };
  RawServer breaking({wholeCutAt(50, kTag), kNoAnswer});
  downloaded = download(breaking.url("/pkg"), target_, {.stop = &later});
  ASSERT_FALSE(downloaded);
  EXPECT_THAT(downloaded.error().message, HasSubstr("/pkg\": abandoned on SIGINT"));
  EXPECT_EQ(rangesAsked(breaking), (std::vector<std::string>{"", "bytes=50-"}));
  EXPECT_EQ(clock_.sleeps, (std::vector<std::int64_t>{2}));
}

// A proxy whose origin is away for a moment answers the resume with an error
// of its own: the held bytes stay, and the rest is asked for again after the
// waits of a resume that brought nothing; five in a row fail the download.
TEST_P(ResumeTest, AResumeTurnedAwayForAMomentIsAskedAgain) {
  for (const int status : {408, 429, 502, 503, 504}) {
    SCOPED_TRACE(status);
    console_.clear();
    clock_.sleeps.clear();
    const RawAnswer away{rawAnswer(status, "", "origin away"), 0ms, ""};
    RawServer server({wholeCutAt(50, kTag), away, away, rangeFrom(50, 100, kTag)});
    auto downloaded = download(server.url("/pkg"), target_);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_TRUE(readFile(target_) == kWhole);
    EXPECT_EQ(downloaded->md5.value_or("failed"), calculateFileMD5(target_).value_or(""));
    EXPECT_EQ(rangesAsked(server),
              (std::vector<std::string>{"", "bytes=50-", "bytes=50-", "bytes=50-"}));
    EXPECT_EQ(clock_.sleeps, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(testing::countOf(console_.text(),
                               "下载中断，从第 50 字节继续: 续传请求暂时被拒绝，状态码: " +
                                   std::to_string(status) + "\n"),
              2)
        << console_.text();
  }
  RawServer server({wholeCutAt(50, kTag), {rawAnswer(503, "", "busy"), 0ms, ""}});
  auto downloaded = download(server.url("/pkg"), target_);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "续传请求暂时被拒绝，状态码: 503");
  EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"", "bytes=50-", "bytes=50-",
                                                           "bytes=50-", "bytes=50-", "bytes=50-"}));
  EXPECT_TRUE(readFile(target_) == kWhole.substr(0, 50));
}

std::string md5Of(std::string_view bytes) {
  Md5Stream digest("bytes");
  digest.add(bytes);
  return digest.text().value_or("failed");
}

// A server whose strong ETag is made of the time in seconds and the size
// cannot tell apart two files of the same size written within one second:
// the range of the new one passes every check and is spliced onto the held
// bytes. The digest tells: a download that was resumed and does not match is
// downloaded once more from its start, and that download alone decides.
TEST_P(ResumeTest, ASplicedFileIsDownloadedOnceMoreFromItsStart) {
  std::string changed = kWhole;
  std::reverse(changed.begin(), changed.end());
  const std::string other(100, 'o');
  const RawAnswer wholeChanged{rawAnswer(200, std::string(kTag), changed), 0ms, ""};
  struct Case {
    const char* what;
    std::vector<RawAnswer> answers;
    std::string md5;                  // asked for
    std::vector<std::string> ranges;  // asked by each request
    std::string content;              // the file afterwards
    bool again;                       // downloaded once more from its start
  } cases[] = {
      {"spliced, then whole",
       {wholeCutAt(50, kTag), rangeFrom(50, 100, kTag, changed), wholeChanged},
       md5Of(changed),
       {"", "bytes=50-", ""},
       changed,
       true},
      {"spliced twice: the second decides",
       {wholeCutAt(50, kTag), rangeFrom(50, 100, kTag, changed), wholeCutAt(50, kTag),
        rangeFrom(50, 100, kTag, other)},
       md5Of(changed),
       {"", "bytes=50-", "", "bytes=50-"},
       kWhole.substr(0, 50) + other.substr(50),
       true},
      {"resumed and right",
       {wholeCutAt(50, kTag), rangeFrom(50, 100, kTag)},
       md5Of(kWhole),
       {"", "bytes=50-"},
       kWhole,
       false},
      {"not resumed", {wholeChanged}, md5Of(kWhole), {""}, changed, false},
      {"no digest asked for",
       {wholeCutAt(50, kTag), rangeFrom(50, 100, kTag, changed)},
       "",
       {"", "bytes=50-"},
       kWhole.substr(0, 50) + changed.substr(50),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.clear();
    RawServer server(c.answers);
    auto downloaded = downloadWithin({}, server.url("/pkg"), target_, c.md5);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_TRUE(readFile(target_) == c.content) << readFile(target_);
    EXPECT_EQ(downloaded->md5.value_or("failed"), md5Of(c.content));
    EXPECT_EQ(rangesAsked(server), c.ranges);
    const std::string again = "下载中断，从第 0 字节继续: 续传后的文件 MD5 值 " +
                              md5Of(kWhole.substr(0, 50) + changed.substr(50)) + " 与应答的不符\n";
    EXPECT_EQ(testing::countOf(console_.text(), again), c.again ? 1 : 0) << console_.text();
  }
}

// A package whose first answer sends 50 bytes and then nothing for longer
// than any bound of a test; later ones serve it whole, or the range asked for
// (from the file they hold then). Requests are served side by side.
class TricklingServer {
 public:
  // etag: of every answer; empty: none.
  explicit TricklingServer(std::string etag)
      : etag_(std::move(etag)), server_([this](httplib::Server& s) {
          s.Get("/pkg", [this](const httplib::Request& req, httplib::Response& res) {
            bool first = false;
            {
              std::lock_guard lock(mutex_);
              first = requests_.empty();
              requests_.push_back(
                  {req.get_header_value("Range"), req.get_header_value("If-Range")});
            }
            if (!etag_.empty()) res.set_header("ETag", etag_);
            if (!first) {
              res.set_content(kWhole, "application/octet-stream");
              return;
            }
            res.set_content_provider(kWhole.size(), "application/octet-stream",
                                     [this](size_t, size_t, httplib::DataSink& sink) {
                                       sink.write(kWhole.data(), 50);
                                       server_.pause(10s);
                                       return false;
                                     });
          });
        }) {}

  std::string url() const { return server_.url("/pkg"); }
  // The Range and If-Range of each request.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::string etag_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> requests_;
  LoopbackServer server_;
};

using Asked = std::vector<std::pair<std::string, std::string>>;

// A download that passes its bound on the whole time fails; the part it holds
// stays in the file with its validator, and the next download of the same
// package asks for the rest (a slow link finishes over several attempts).
TEST_P(ResumeTest, ThePartHeldAtTheWholeBoundIsContinuedByTheNextDownloadOfThePackage) {
  const std::string md5 = md5Of(kWhole);
  TricklingServer server("\"v1\"");
  PackageDownloader downloader(target_, {}, {.whole = 300ms}, console_, clock_, GetParam());
  const auto start = std::chrono::steady_clock::now();
  auto first = downloader.download(server.url(), md5);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(first);
  const std::string why = "下载超过总时限 300 毫秒，已下载的 50 字节留待下次续传";
  EXPECT_EQ(first.error().message, why);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(readFile(target_) == kWhole.substr(0, 50));
  EXPECT_TRUE(downloader.keepsPartOf(server.url(), md5));
  EXPECT_FALSE(downloader.keepsPartOf(server.url(), md5Of("another")));
  EXPECT_EQ(console_.text(), "");

  auto second = downloader.download(server.url(), md5);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(readFile(target_) == kWhole);
  EXPECT_EQ(second->md5.value_or("failed"), md5);
  EXPECT_EQ(server.requests(), (Asked{{"", ""}, {"bytes=50-", "\"v1\""}}));
  EXPECT_EQ(console_.text(), "下载中断，从第 50 字节继续: " + why + "\n");
  EXPECT_FALSE(downloader.keepsPart());
}

// Only a part with a validator is kept, and only the next download of its
// package, on a file that still holds it, goes on from it.
TEST_P(ResumeTest, APartIsKeptOnlyWithItsValidatorAndContinuedOnlyForItsPackage) {
  const std::string md5 = md5Of(kWhole);
  struct Case {
    const char* what;
    std::string etag;
    const char* failure;
    std::function<void(const std::string& target)> between = nullptr;
    std::string nextMd5 = md5Of(kWhole);
  } cases[] = {
      {"no validator", "", "下载超过总时限 300 毫秒"},
      {"another package next", "\"v1\"", "下载超过总时限 300 毫秒，已下载的 50 字节留待下次续传",
       nullptr, md5Of("another")},
      {"the file changed meanwhile", "\"v1\"",
       "下载超过总时限 300 毫秒，已下载的 50 字节留待下次续传",
       [](const std::string& target) { writeFile(target, "shorter"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.clear();
    TricklingServer server(c.etag);
    PackageDownloader downloader(target_, {}, {.whole = 300ms}, console_, clock_, GetParam());
    auto first = downloader.download(server.url(), md5);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, c.failure);
    if (c.between) c.between(target_);
    auto next = downloader.download(server.url(), c.nextMd5);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(readFile(target_) == kWhole);
    EXPECT_EQ(server.requests(), (Asked{{"", ""}, {"", ""}}));
    EXPECT_EQ(console_.text(), "");
  }
}

// Each case misses one condition of mayContinue(). An encoded body cannot be continued, because
// the decoded bytes in the file do not correspond to positions in what the server sends. An error
// page is no package to continue, and with no body byte received there is nothing to add to.
TEST_P(ResumeTest, NeverResumed) {
  const std::string text(200000, 'g');
  const std::string gz = gzipped(text);
  struct Case {
    const char* what;
    RawAnswer answer;
    const char* failure;
  } cases[] = {
      {"gzip answer cut short",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
            std::to_string(gz.size()) + "\r\n\r\n" + gz.substr(0, gz.size() / 2),
        0ms, ""},
       "transfer closed"},
      {"error answer cut short",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n<html>", 0ms, ""},
       "transfer closed"},
      {"break before any body byte", wholeCutAt(0), "transfer closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second answer is there to be taken if a resume were tried; the single request counted
    // below shows that it was not.
    RawServer server({c.answer, rangeFrom(50)});
    auto downloaded = download(server.url("/pkg"), target_);
    ASSERT_FALSE(downloaded);
    EXPECT_THAT(downloaded.error().message, HasSubstr(c.failure));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(console_.text(), "");
  }
}

// Becomes the end of each test's name, so it has to be unique per engine and made of characters
// that gtest accepts there.
std::string engineName(const ::testing::TestParamInfo<WriteEngine>& engine) {
  return engine.param == WriteEngine::kRing ? "Ring" : "Plain";
}
INSTANTIATE_TEST_SUITE_P(Engines, DownloadTest,
                         ::testing::Values(WriteEngine::kRing, WriteEngine::kPlain), engineName);
// Needed in addition to the one above: deriving from DownloadTest brings over the fixture, but
// neither its tests nor its instantiation.
INSTANTIATE_TEST_SUITE_P(Engines, ResumeTest,
                         ::testing::Values(WriteEngine::kRing, WriteEngine::kPlain), engineName);

}  // namespace
}  // namespace ota
