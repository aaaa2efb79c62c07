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
  // For If-Range: the answer's strong ETag, else its Last-Modified when the
  // answer's Date is at least a second later; empty: neither, and the body can
  // only be asked for again from its start.
  std::string validator;
  // The header the validator came from: "ETag" or "Last-Modified".
  std::string validatorField;
  // The answer's Content-Length, when it gave one.
  std::optional<std::uint64_t> length;

  bool hasValidator() const { return !validator.empty(); }
};

// The anchor of a 200 answer whose body may be asked for again after a break
// (with a range only when it has a validator); none for any other status or a
// content-encoded answer (the bytes in the file are not the bytes the server
// sent).
std::optional<ResumeAnchor> resumeAnchorOf(const AnswerHead& head);

// The length of the whole file an answer says it carries: a Content-Range's
// total, else the Content-Length of a body that reaches the file as it came;
// none when it does not say.
std::optional<std::uint64_t> announcedLength(const AnswerHead& head);

// "Range: bytes=<offset>-" and "If-Range" with the anchor's validator.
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
