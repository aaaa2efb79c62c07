#include "store/download.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "support/agent_process.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace ota {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using testing::modeOf;
using testing::peakResidentKiB;
using testing::rawAnswer;
using testing::RawServer;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kPackage =
    "\x7f"
    "ELF package bytes\n\0tail";
const std::string kPackageBytes(kPackage, 24);

// Block i of a large generated body: a fixed pseudo-random block with i stamped
// in every 4 KiB, so a lost, doubled or reordered block changes the checksum.
constexpr size_t kBlockSize = 1024 * 1024;
void fillBlock(size_t index, std::string& block) {
  static const std::string base = [] {
    std::string bytes(kBlockSize, '\0');
    uint32_t state = 1;
    for (char& c : bytes) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    return bytes;
  }();
  block = base;
  for (size_t at = 0; at < kBlockSize; at += 4096) std::memcpy(&block[at], &index, sizeof index);
}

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

class DownloadTest : public ::testing::Test {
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

  static constexpr size_t kLargeBlocks = 300;
  TempDir dir_;
  LoopbackServer server_;
};

TEST_F(DownloadTest, WritesTheBodyOfEachAnswerIntoTheFile) {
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
    Status downloaded = downloadFile(url(c.path), target, {});
    if (c.failure == nullptr) {
      EXPECT_TRUE(downloaded) << c.path << ": " << downloaded.error().message;
    } else {
      ASSERT_FALSE(downloaded) << c.path;
      EXPECT_EQ(downloaded.error().message, c.failure);
    }
    EXPECT_TRUE(readFile(target) == c.content) << c.path;
  }
}

TEST_F(DownloadTest, CreatesTheFileAndMissingParentsWithTheirModes) {
  const mode_t old = ::umask(0);
  const std::string parent = dir_ / "device/master";
  Status downloaded = downloadFile(url("/pkg"), parent + "/main.tmp", {});
  const mode_t fileMode = modeOf(parent + "/main.tmp");
  const mode_t dirMode = modeOf(parent);
  ::umask(022);
  Status again = downloadFile(url("/pkg"), dir_ / "fresh.tmp", {});
  ::umask(old);

  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(readFile(parent + "/main.tmp"), kPackageBytes);
  EXPECT_EQ(fileMode, 0666u);
  EXPECT_EQ(dirMode, 0755u);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(modeOf(dir_ / "fresh.tmp"), 0644u);
}

TEST_F(DownloadTest, FileSystemFailuresAreReturned) {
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
    Status downloaded = downloadFile(url("/pkg"), c.target, {});
    ASSERT_FALSE(downloaded) << c.target;
    EXPECT_THAT(downloaded.error().message, HasSubstr(c.reason)) << c.target;
  }
}

TEST_F(DownloadTest, FailedRequestWritesNoFile) {
  const std::string parent = dir_ / "absent";
  const std::string target = parent + "/main.tmp";
  for (const std::string& address : {url("/to-file"), std::string(""), std::string("pkg/main"),
                                     std::string("ftp://127.0.0.1/pkg")}) {
    Status downloaded = downloadFile(address, target, {});
    ASSERT_FALSE(downloaded) << address;
    EXPECT_TRUE(downloaded.error().message.starts_with("GET \"")) << downloaded.error().message;
    EXPECT_FALSE(exists(parent)) << address;
  }
}

TEST_F(DownloadTest, PathWithNulByteFails) {
  Status downloaded = downloadFile(url("/pkg"), std::string("main\0.tmp", 9), {});
  ASSERT_FALSE(downloaded);
  EXPECT_THAT(downloaded.error().message, HasSubstr("NUL"));
  EXPECT_FALSE(exists(dir_ / "main"));
}

TEST_F(DownloadTest, LargeBodyArrivesIntact) {
  const std::string target = dir_ / "large.tmp";
  Status downloaded = downloadFile(url("/large"), target, {.stall = 30s});
  ASSERT_TRUE(downloaded) << downloaded.error().message;

  uint32_t expected = crc32(0, nullptr, 0);
  std::string block;
  for (size_t i = 0; i < kLargeBlocks; ++i) {
    fillBlock(i, block);
    expected = crc32(expected, reinterpret_cast<const Bytef*>(block.data()), kBlockSize);
  }
  size_t size = 0;
  EXPECT_EQ(fileCrc(target, &size), expected);
  EXPECT_EQ(size, kLargeBlocks * kBlockSize);
}

TEST_F(DownloadTest, GzipPackageStreamsIntoTheFileWithoutGrowingMemory) {
  // 256 MiB of text sent as 32 gzip members of 8 MiB each, about 40 KiB apiece.
  constexpr int kMembers = 32;
  std::atomic<int> members{1};
  std::string text;
  while (text.size() < (8u << 20)) text += "package line " + std::to_string(text.size()) + "\n";
  text.resize(8u << 20);
  const std::string member = testing::gzipped(text);
  LoopbackServer server([&](httplib::Server& s) {
    // One worker: each new worker thread of the server would add its own memory.
    s.new_task_queue = [] { return new httplib::ThreadPool(1); };
    s.Get("/gzip", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_chunked_content_provider("application/octet-stream",
                                       [&, sent = 0](size_t, httplib::DataSink& sink) mutable {
                                         if (sent++ == members.load()) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(member.data(), member.size());
                                       });
    });
  });
  uint32_t expected = crc32(0, nullptr, 0);
  for (int i = 0; i < kMembers; ++i) {
    expected = crc32(expected, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uInt>(text.size()));
  }
  // A small download first sets up the client library, the server's thread and
  // the buffers that every download has.
  const std::string target = dir_ / "gzip.tmp";
  ASSERT_TRUE(downloadFile(server.url("/gzip"), target, {.stall = 30s}));
  members = kMembers;
  const long before = peakResidentKiB(::getpid());
  Status downloaded = downloadFile(server.url("/gzip"), target, {.stall = 30s});
  const long after = peakResidentKiB(::getpid());
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  size_t size = 0;
  EXPECT_EQ(fileCrc(target, &size), expected);
  EXPECT_EQ(size, kMembers * text.size());
  std::cout << "peak resident " << before << " KiB before, " << after << " KiB after\n";
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in its quarantine.
  EXPECT_LE(after - before, 1024);
#endif
}

TEST_F(DownloadTest, StallBound) {
  const std::string target = dir_ / "main.tmp";
  Status patient = downloadFile(url("/pauses/100"), target, {.stall = 500ms});
  ASSERT_TRUE(patient) << patient.error().message;
  EXPECT_EQ(readFile(target), "piecepiecepiece");

  Status stalled = downloadFile(url("/pauses/2000"), target, {.stall = 300ms});
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().message, HasSubstr("no data received"));
  EXPECT_EQ(readFile(target), "piece");  // the part already written stays
}

TEST_F(DownloadTest, BodyShorterThanItsLengthFailsAndKeepsThePart) {
  RawServer raw({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 0ms, ""}});
  const std::string target = dir_ / "main.tmp";
  Status downloaded = downloadFile(raw.url("/pkg"), target, {});
  ASSERT_FALSE(downloaded);
  EXPECT_THAT(downloaded.error().message, HasSubstr(raw.url("/pkg")));
  EXPECT_EQ(readFile(target), "partial");
}

}  // namespace
}  // namespace ota
