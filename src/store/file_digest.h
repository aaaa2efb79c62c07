// The digests the store takes of a package: of a file, or of bytes given piece
// by piece as they pass by once (a download hashed as it is written). Both are
// written as lower-case hexadecimal text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace ota {

enum class DigestKind {
  kMd5,         // what the answer names
  kBlake2b512,  // what a release's minisign signature signs
};

Result<std::string> calculateFileDigest(const std::string& filePath, DigestKind kind);

// A failure of the digest engine sticks until reset() and is what text()
// returns: "<md5|blake2b> <subject>: <reason>".
class DigestStream {
 public:
  DigestStream(std::string subject, DigestKind kind);
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;

  // Starts over, as if nothing had been added.
  void reset();
  void add(std::string_view bytes);
  // The digest of everything added since the last reset, as text.
  Result<std::string> text();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace ota
