// Undoes a gzip content encoding piece by piece, as the body arrives.
#pragma once

#include <functional>
#include <string_view>

#include <zlib.h>

#include "error.h"

namespace ota {

class GzipDecoder {
 public:
  using Output = std::function<Status(std::string_view)>;

  // Decoded pieces go to output, in order.
  explicit GzipDecoder(Output output);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the encoded body. Several gzip members one after
  // the other decode as one body. A failure of output is returned unchanged.
  Status feed(std::string_view encoded);
  // The body ended: fails when it stopped inside a member. An empty body is
  // taken as an empty decoded body.
  Status finish();

 private:
  Output output_;
  z_stream stream_{};
  bool initialised_ = false;
  bool inMember_ = false;  // bytes of a member received, its end not yet
  bool failed_ = false;
};

}  // namespace ota
