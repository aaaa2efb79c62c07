// Asking for the rest of a package whose transfer broke: which answers may be
// continued, the request for the rest, and whether an answer continues them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "http/http_client.h"

namespace ota {

// What identifies the body being continued: the answer whose bytes are in the file.
struct ResumeAnchor {
  // For If-Range: the answer's strong ETag, else its Last-Modified; empty: neither.
  std::string validator;
  // The header the validator came from: "ETag" or "Last-Modified".
  std::string validatorField;
  // The answer's Content-Length, when it gave one.
  std::optional<std::uint64_t> length;
};

// The anchor of a 200 answer whose body a range request may continue; none for
// any other status or a content-encoded answer (the bytes in the file are not
// the bytes the server sent).
std::optional<ResumeAnchor> resumeAnchorOf(const AnswerHead& head);

// "Range: bytes=<offset>-" and, when the anchor has a validator, "If-Range".
std::vector<HttpHeader> rangeHeaders(std::uint64_t offset, const ResumeAnchor& anchor);

// Whether an answer carrying a Content-Range comes from the same file as the
// anchor: it repeats the anchor's validator in the same header. A server that
// ignores If-Range (and a proxy that drops it) answers a changed file with a
// 206 of the new one, which must not be spliced onto the held bytes. Without a
// validator there is nothing to tell by, and any answer passes.
Status checkSameFile(const AnswerHead& head, const ResumeAnchor& anchor);

// Whether an answer carrying a Content-Range (a 206) continues the file at
// offset: it is not content-encoded and its range runs from offset to the end
// of the same total (when the anchor knows the length). Otherwise the failure
// says why.
Status checkContinuation(const AnswerHead& head, std::uint64_t offset, const ResumeAnchor& anchor);

}  // namespace ota
