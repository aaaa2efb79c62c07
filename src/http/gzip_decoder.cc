#include "http/gzip_decoder.h"

#include <string>

namespace ota {

namespace {

constexpr int kGzipOnly = 16 + MAX_WBITS;  // gzip wrapper, largest window
constexpr size_t kOutputChunk = 64 * 1024;

}  // namespace

GzipDecoder::GzipDecoder(Output output) : output_(std::move(output)) {
  initialised_ = inflateInit2(&stream_, kGzipOnly) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (initialised_) inflateEnd(&stream_);
}

Status GzipDecoder::feed(std::string_view encoded) {
  if (!initialised_) return fail("gzip: cannot set up the decoder");
  if (failed_) return fail("gzip: data after a decoding failure");
  unsigned char out[kOutputChunk];
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  stream_.avail_in = static_cast<uInt>(encoded.size());
  // Runs until all input is taken and zlib holds no more output (a full output
  // buffer means there may be more).
  while (stream_.avail_in > 0 || stream_.avail_out == 0) {
    if (stream_.avail_in > 0) inMember_ = true;
    stream_.next_out = out;
    stream_.avail_out = sizeof out;
    int result = inflate(&stream_, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      failed_ = true;
      return fail(std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data"));
    }
    size_t produced = sizeof out - stream_.avail_out;
    if (produced > 0) {
      if (Status written = output_(std::string_view(reinterpret_cast<char*>(out), produced));
          !written) {
        failed_ = true;
        return written;
      }
    }
    if (result == Z_STREAM_END) {
      // Another member may follow.
      inMember_ = false;
      inflateReset(&stream_);
    } else if (produced == 0) {
      break;  // needs more input than this piece holds
    }
  }
  return {};
}

Status GzipDecoder::finish() {
  if (failed_) return fail("gzip: data after a decoding failure");
  if (inMember_) return fail("gzip: unexpected end of data");
  return {};
}

}  // namespace ota
