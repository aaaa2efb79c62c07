// Decoding a zstd patch: one zstd frame made against a reference (as
// `zstd --patch-from=<reference>` makes it), decoded with that reference as its
// prefix into one buffer that holds the whole result. libzstd then writes
// straight into the buffer and keeps no window of its own, so decoding costs a
// fixed few hundred KiB whatever the sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "error.h"

namespace ota {

// The size the patch's frame announces for its result. Fails when the patch is
// empty ("empty"), no zstd frame ("not a zstd frame"), ends inside its header
// ("cut short"), does not announce a size, or announces more than bound bytes.
Result<std::uint64_t> patchedSize(std::string_view patch, std::uint64_t bound);

// Decodes the patch, whose frame announces output.size() bytes (patchedSize),
// against reference into output, handing each decoded piece to produced as
// soon as it is there. bound is the largest result (and reference) it allows:
// a frame whose window needs more is refused. Fails with libzstd's reason (a
// frame that needs another reference: "Dictionary mismatch"; a corrupt one, or
// one made against another file: "Data corruption detected", "Restored data
// doesn't match checksum"), "cut short" when the patch ends inside its frame,
// or "data after its frame" when more follows it. Nothing is ever written
// past output.
Status decodePatch(std::string_view reference, std::string_view patch, std::span<char> output,
                   std::uint64_t bound, const std::function<void(std::string_view)>& produced);

}  // namespace ota
