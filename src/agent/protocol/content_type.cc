/*
 * Chooses a body format by folding the header value once and searching it for a type followed by a
 * format word.
 */
#include "agent/protocol/content_type.h"

#include <algorithm>
#include <string>

#include "agent/protocol/case_fold.h"

namespace ota {
namespace {

// True when subtypeWord occurs after some "application/" or "text/" in folded.
bool namesFormat(const std::string& folded, std::string_view subtypeWord) {
  std::size_t afterType = std::string::npos;
  for (std::string_view type : {std::string_view("application/"), std::string_view("text/")}) {
    const std::size_t at = folded.find(type);
    // npos is the largest value, so min takes the first match found. The earliest type leaves the
    // longest tail, which also covers whatever follows a later one.
    if (at != std::string::npos) afterType = std::min(afterType, at + type.size());
  }
  return afterType != std::string::npos && folded.find(subtypeWord, afterType) != std::string::npos;
}

}  // namespace

BodyFormat classifyContentType(std::string_view value) {
  const std::string folded = foldToAsciiLower(value);
  if (namesFormat(folded, "json")) return BodyFormat::kJson;
  if (namesFormat(folded, "xml")) return BodyFormat::kXml;
  return BodyFormat::kNone;
}

}  // namespace ota
