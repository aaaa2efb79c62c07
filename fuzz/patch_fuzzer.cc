// Fuzzes the decoding of a zstd patch against a small reference, as the agent
// applies one to the executable it runs.
//
// Input: any bytes, taken as the patch. The reference is a fixed 8 KiB of
// text (fuzz/corpus/patch_fuzzer holds patches made against it with
// `zstd --patch-from`), and the bound on the result is 64 KiB.
//
// Beyond "no crash": a size is taken only up to the bound; the result is
// decoded into a buffer of exactly that size (AddressSanitizer sees any write
// past it); the pieces handed on follow each other in the buffer, from its
// start, and a decoding that succeeds has handed on all of it; a decoding
// that fails says why; the reference is never written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "store/zstd_patch.h"

namespace {

constexpr std::uint64_t kBound = 64 * 1024;

// Lines of text that number themselves: long runs a patch can copy, none alike.
std::string makeReference() {
  std::string text;
  for (int line = 0; text.size() < 8192; ++line) {
    text += "reference line " + std::to_string(line) + ": the executable the device runs\n";
  }
  text.resize(8192);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ota::fuzz::require;
  static const std::string kReference = makeReference();
  const std::string reference = kReference;
  const std::string_view patch(reinterpret_cast<const char*>(data), size);

  ota::Result<std::uint64_t> announced = ota::patchedSize(patch, kBound);
  if (!announced) {
    require(!announced.error().message.empty(), "a refused patch says why");
    return 0;
  }
  require(*announced <= kBound, "a size over the bound was taken");

  std::vector<char> output(static_cast<std::size_t>(*announced));
  std::size_t handedOn = 0;
  bool inOrder = true;
  ota::Status decoded =
      ota::decodePatch(reference, patch, output, kBound, [&](std::string_view piece) {
        inOrder = inOrder && piece.data() == output.data() + handedOn &&
                  handedOn + piece.size() <= output.size();
        handedOn += piece.size();
      });
  require(inOrder, "the pieces handed on follow each other inside the result");
  require(reference == kReference, "the reference was written");
  if (decoded) {
    require(handedOn == output.size(), "a decoded patch handed on all of its result");
  } else {
    require(!decoded.error().message.empty(), "a failed decoding says why");
  }
  return 0;
}
