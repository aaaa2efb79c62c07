#include "store/zstd_patch.h"

// For ZSTD_getFrameHeader and ZSTD_d_stableOutBuffer, which Debian's libzstd exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

namespace ota {

namespace {

// The patch is handed to libzstd this much at a time, so that it decodes
// block by block and each block is passed on as it comes, not all at the end.
constexpr std::size_t kInputPiece = 128 * 1024;

struct FreeDecoder {
  void operator()(ZSTD_DCtx* decoder) const { ZSTD_freeDCtx(decoder); }
};

// zstd gives a patch a window of twice the larger of its reference and its
// result (the highest power of two in it, and one more): for files within
// bound, no more than this.
int windowLogFor(std::uint64_t bound) {
  int highBit = 0;
  while (highBit < 63 && (std::uint64_t{1} << (highBit + 1)) <= bound) ++highBit;
  return std::clamp(highBit + 1, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
}

Status zstdFailure(std::size_t code) { return fail(ZSTD_getErrorName(code)); }

Status setUp(ZSTD_DCtx* decoder, std::string_view reference, std::uint64_t bound) {
  // The whole result is one caller buffer: no window buffer of libzstd's own.
  for (const auto& [parameter, value] : {std::pair{ZSTD_d_stableOutBuffer, 1},
                                         std::pair{ZSTD_d_windowLogMax, windowLogFor(bound)}}) {
    if (std::size_t set = ZSTD_DCtx_setParameter(decoder, parameter, value); ZSTD_isError(set)) {
      return zstdFailure(set);
    }
  }
  // Referenced, not copied: the reference must stay while the frame decodes.
  if (std::size_t referenced = ZSTD_DCtx_refPrefix(decoder, reference.data(), reference.size());
      ZSTD_isError(referenced)) {
    return zstdFailure(referenced);
  }
  return {};
}

}  // namespace

Result<std::uint64_t> patchedSize(std::string_view patch, std::uint64_t bound) {
  ZSTD_frameHeader header;
  const std::size_t read = ZSTD_getFrameHeader(&header, patch.data(), patch.size());
  if (ZSTD_isError(read)) return fail("not a zstd frame");
  // libzstd refuses at once a beginning that is no frame's; this one lacks the rest of its header.
  if (read > 0) return fail(patch.empty() ? "empty" : "cut short");
  if (header.frameType != ZSTD_frame) return fail("not a zstd frame");
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
    return fail("the frame does not announce the size of its result");
  }
  if (header.frameContentSize > bound) {
    return fail("announces " + std::to_string(header.frameContentSize) +
                " bytes, over the bound of " + std::to_string(bound));
  }
  return header.frameContentSize;
}

Status decodePatch(std::string_view reference, std::string_view patch, std::span<char> output,
                   std::uint64_t bound, const std::function<void(std::string_view)>& produced) {
  if (reference.size() > bound) return fail("reference over the bound");
  const std::unique_ptr<ZSTD_DCtx, FreeDecoder> decoder(ZSTD_createDCtx());
  if (!decoder) return fail("cannot make a zstd decoder");
  if (Status ready = setUp(decoder.get(), reference, bound); !ready) return ready;

  ZSTD_outBuffer out{output.data(), output.size(), 0};
  std::size_t fed = 0;
  for (;;) {
    const std::size_t piece = std::min(kInputPiece, patch.size() - fed);
    ZSTD_inBuffer in{patch.data() + fed, piece, 0};
    const std::size_t before = out.pos;
    const std::size_t left = ZSTD_decompressStream(decoder.get(), &out, &in);
    if (ZSTD_isError(left)) return zstdFailure(left);
    fed += in.pos;
    if (out.pos > before) {
      produced(std::string_view(output.data() + before, out.pos - before));
    }
    if (left == 0) break;  // the frame is complete
    // A call that neither takes nor gives a byte has nothing left to work on.
    if (in.pos == 0 && out.pos == before) return fail("cut short");
  }
  if (fed != patch.size()) return fail("data after its frame");
  return {};
}

}  // namespace ota
