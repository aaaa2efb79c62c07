#include "support/zstd_patches.h"

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace ota::testing {

namespace {

struct FreeCompressor {
  void operator()(ZSTD_CCtx* compressor) const { ZSTD_freeCCtx(compressor); }
};

void check(std::size_t result) {
  if (ZSTD_isError(result)) throw std::runtime_error(ZSTD_getErrorName(result));
}

std::string compress(std::string_view reference, std::string_view content, bool announceSize) {
  std::unique_ptr<ZSTD_CCtx, FreeCompressor> compressor(ZSTD_createCCtx());
  check(ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_compressionLevel, 3));
  check(ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_checksumFlag, 1));
  check(ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_contentSizeFlag, announceSize ? 1 : 0));
  // Far enough back to reach the reference, as `zstd --patch-from` sets it.
  int windowLog = 10;
  while (windowLog < 27 && (size_t{1} << windowLog) < reference.size() + content.size()) {
    ++windowLog;
  }
  check(ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_windowLog, windowLog));
  // Matches far back in a large reference, as the command turns on for large files.
  check(ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_enableLongDistanceMatching, 1));
  if (!reference.empty()) {
    check(ZSTD_CCtx_refPrefix(compressor.get(), reference.data(), reference.size()));
  }
  std::string out(ZSTD_compressBound(content.size()), '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  // Given whole at once, as a file is: the frame announces its size when asked to.
  for (;;) {
    const std::size_t left = ZSTD_compressStream2(compressor.get(), &output, &input, ZSTD_e_end);
    check(left);
    if (left == 0) break;
  }
  out.resize(output.pos);
  return out;
}

}  // namespace

std::string makePatch(std::string_view reference, std::string_view content) {
  return compress(reference, content, true);
}

std::string makePatchWithoutSize(std::string_view reference, std::string_view content) {
  return compress(reference, content, false);
}

std::string corrupted(std::string frame) {
  for (size_t i = frame.size() / 2; i < frame.size() / 2 + 16 && i < frame.size(); ++i) {
    frame[i] = static_cast<char>(frame[i] ^ 0x5a);
  }
  return frame;
}

std::string patchAgainstAnotherBuild(std::string_view reference) {
  std::string another(reference);
  const size_t middle = another.size() / 3;
  another.replace(middle, another.size() / 6, pseudoRandomBytes(another.size() / 6, 9));
  return makePatch(another, another + "a new tail");
}

std::string withDictionaryId(std::string frame) {
  // Frame header descriptor, the byte after the magic number: its two low bits
  // give the size of the dictionary id field, which follows the window byte
  // (absent in a single-segment frame).
  unsigned char& descriptor = reinterpret_cast<unsigned char&>(frame[4]);
  if ((descriptor & 0x03) != 0) throw std::runtime_error("the frame names a dictionary already");
  const bool singleSegment = (descriptor & 0x20) != 0;
  descriptor = static_cast<unsigned char>(descriptor | 0x01);
  frame.insert(singleSegment ? 5 : 6, 1, '\x07');
  return frame;
}

std::string skippableFrame(std::string_view payload) {
  std::string frame = "\x50\x2a\x4d\x18";
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>((size >> shift) & 0xff);
  frame += payload;
  return frame;
}

std::string pseudoRandomBytes(size_t bytes, unsigned seed) {
  std::string out(bytes, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

}  // namespace ota::testing
