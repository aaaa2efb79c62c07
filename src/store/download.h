// Downloading a package into a file, hashed as it is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "console.h"
#include "error.h"
#include "http/http_client.h"
#include "store/ordered_writer.h"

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

// GETs url on a fresh client of its own (made with client) and streams the body into filePath
// (parent directory created 0755, file created 0666 or truncated), whatever its
// size or encoding; redirects may lead from https to plain http. A status
// other than 200 leaves the body in the file and fails with
// "下载文件失败，状态码: %d".
//
// A transfer of a 200 answer that was not content-encoded and that breaks
// after some of its body arrived (closed early or reset, or one of the limits'
// stall and rate bounds) is continued on the same address with a range request,
// after printing "下载中断，从第 <bytes> 字节继续: <why>". A 206 that continues
// exactly there, with the validator the file's bytes came with, is appended; a
// 206 of another file (another validator, or none) empties the file, and the
// next request asks for the whole of it again; a 200 starts the file over; any
// other answer fails the download. Five resumes in a row that leave the file no longer than it ever
// was (the first at once, then after 2, 4, 8 and 16 s of clock) fail it with
// the last reason. Every request has the limits. The bytes reach the file
// through engine (tests choose; the ring falls back to write() by itself).
// withBlake2b: the BLAKE2b-512 digest is taken beside the MD5.
Result<DownloadedFile> downloadFile(std::string_view url, const std::string& filePath,
                                    const HttpClientSettings& client, const RequestLimits& limits,
                                    Console& console, Clock& clock,
                                    WriteEngine engine = WriteEngine::kRing,
                                    bool withBlake2b = false);

}  // namespace ota
