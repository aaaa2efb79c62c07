// The MD5 digest of a file, as 32 lower-case hexadecimal characters.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace ota {

Result<std::string> calculateFileMD5(const std::string& filePath);

// The same digest over bytes given piece by piece, for data that passes by
// once (a download hashed as it is written). A failure of the digest engine
// sticks until reset() and is what text() returns: "md5 <subject>: <reason>".
class Md5Stream {
 public:
  explicit Md5Stream(std::string subject);
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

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
