// Which decoder, if any, an answer's Content-Type calls for.
#pragma once

#include <string_view>

namespace ota {

enum class BodyFormat { kNone, kJson, kXml };

// Ignoring case: JSON when the value holds "application/" or "text/" with "json"
// somewhere after it (application/json; charset=utf-8, application/problem+json);
// failing that XML by the same rule with "xml"; otherwise none.
BodyFormat classifyContentType(std::string_view value);

}  // namespace ota
