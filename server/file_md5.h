// The MD5 digest of a file, read in pieces.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace ota_server {

struct FileDigest {
  std::string md5;  // 32 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

std::expected<FileDigest, std::string> digestFile(const std::string& path);

}  // namespace ota_server
