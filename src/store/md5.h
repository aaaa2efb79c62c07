// The MD5 digest of a file, as 32 lower-case hexadecimal characters.
#pragma once

#include <string>

#include "error.h"
#include "store/file_digest.h"

namespace ota {

Result<std::string> calculateFileMD5(const std::string& filePath);

// The same digest over bytes given piece by piece (DigestStream).
class Md5Stream : public DigestStream {
 public:
  explicit Md5Stream(std::string subject) : DigestStream(std::move(subject), DigestKind::kMd5) {}
};

}  // namespace ota
