// For tests: zstd patches made in memory, as `zstd --patch-from` makes them
// (the reference as a prefix, the result's size and a checksum in the frame),
// and frames altered in the ways a bad patch is.
#pragma once

#include <string>
#include <string_view>

namespace ota::testing {

// A patch that turns reference into content; an empty reference: a plain zstd frame.
std::string makePatch(std::string_view reference, std::string_view content);
// The same frame without the size of its result in its header.
std::string makePatchWithoutSize(std::string_view reference, std::string_view content);
// The frame with 16 bytes in its middle changed: its checksum no longer holds.
std::string corrupted(std::string frame);
// A patch made against another build of reference, one whose bytes differ from
// its own in the middle: it copies bytes from where the two differ.
std::string patchAgainstAnotherBuild(std::string_view reference);
// A frame that names a dictionary (id 7): it decodes only with that dictionary.
std::string withDictionaryId(std::string frame);
// A skippable frame holding payload.
std::string skippableFrame(std::string_view payload);
// Content derived from seed, which a patch against another seed cannot shrink.
std::string pseudoRandomBytes(size_t bytes, unsigned seed);

}  // namespace ota::testing
