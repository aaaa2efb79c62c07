// Downloading a package into a file, hashed as it is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "console.h"
#include "error.h"
#include "http/http_client.h"
#include "store/disk_space.h"
#include "store/ordered_writer.h"
#include "store/range_resume.h"

namespace ota {

// What a successful download leaves besides the file.
struct DownloadedFile {
  // The MD5 text of exactly the bytes in the file, computed as they were
  // written; a failure of the digest itself leaves the download good.
  Result<std::string> md5;
  // The BLAKE2b-512 text of the same bytes, when it was asked for (a release's
  // signature signs it).
  std::optional<Result<std::string>> blake2b = std::nullopt;
};

// The bounds of one download; zero: none.
struct DownloadLimits {
  // Of every request: the stall and rate bounds.
  RequestLimits request{};
  // Of the whole download, its resumes and their waits included, in real time.
  // One that passes it keeps what it holds for the next download of the same
  // package, which continues from there.
  std::chrono::milliseconds whole{0};
  // The most bytes a package may have.
  std::uint64_t largest = 0;
  // The space it must leave free on the file system that holds the file.
  DiskReserve reserve{};
};

// Downloads packages into one file, filePath, each on a fresh client of its
// own (made with client) whose body is streamed into the file (parent
// directory created 0755, file created 0666 or truncated), whatever its size
// or encoding; redirects may lead from https to plain http. A status other
// than 200 leaves the body in the file and fails with "下载文件失败，状态码: %d".
// Every request asks for the bytes as they are ("Accept-Encoding: identity");
// a gzip answer is still decoded, and never resumed.
//
// A transfer of a 200 answer that was not content-encoded and that breaks
// after some of its body arrived (closed early or reset, or one of the limits'
// stall and rate bounds) is asked for again on the same address, after
// printing "下载中断，从第 <bytes> 字节继续: <why>". With a validator (a strong
// ETag, or a Last-Modified at least a second before the answer's Date) the
// rest is asked for with a range request; without one, the whole body again,
// the file emptied ("从第 0 字节继续"). A 206 that continues exactly there, with
// the validator the file's bytes came with, is appended; a 206 of another
// file empties the file, and the next request asks for the whole of it again;
// a 200 starts the file over (and says so with the same line, from byte 0); a
// 408, 429, 502, 503 or 504 is a resume that brought nothing (a proxy whose
// origin is away for a moment); any other answer fails the download. Five
// resumes in a row that leave the file no longer than it ever was (the first
// at once, then after 2, 4, 8 and 16 s of clock) fail it with the last reason.
// A download that was resumed and whose MD5 is not the one asked for is
// downloaded once more from its start, after the same line: a server whose
// validator did not tell two files apart spliced them.
//
// The file fails a download that would make it larger than the limit or take
// the free space below the reserve, checked against the length an answer
// announces before its first byte, and as the bytes come. Every request has
// the limits. The bytes reach the file through engine (tests choose; the ring
// falls back to write() by itself). withBlake2b: the BLAKE2b-512 digest is
// taken beside the MD5.
class PackageDownloader {
 public:
  PackageDownloader(std::string filePath, HttpClientSettings client, DownloadLimits limits,
                    Console& console, Clock& clock, WriteEngine engine = WriteEngine::kRing,
                    bool withBlake2b = false);

  // md5: the digest the answer names (empty: none, and no second download).
  // The part a download left past its whole bound is continued when this one
  // is of the same address and digest, and otherwise dropped.
  Result<DownloadedFile> download(std::string_view url, std::string_view md5 = {});

  // Whether the file holds the part of a download that passed its whole
  // bound, kept for the next download of the same package.
  bool keepsPart() const { return kept_.has_value(); }
  // Whether that part is of this package.
  bool keepsPartOf(std::string_view url, std::string_view md5) const;
  // The file was removed, or is to be: it holds nothing to continue.
  void forgetPart() { kept_.reset(); }

 private:
  // What a download that passed its whole bound leaves for the next.
  struct KeptPart {
    std::string url;
    std::string md5;
    ResumeAnchor anchor;
    std::uint64_t size = 0;
    std::string why;  // the failure that kept it
  };

  std::string filePath_;
  HttpClientSettings client_;
  DownloadLimits limits_;
  Console& console_;
  Clock& clock_;
  WriteEngine engine_;
  bool withBlake2b_;
  std::optional<KeptPart> kept_;
};

}  // namespace ota
