// The dates of HTTP headers (Date, Last-Modified), as libcurl reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ota {

// Seconds since 1970 of an HTTP date in any of its three forms ("Sun, 06 Nov
// 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37
// 1994"); none for anything that is not a date.
std::optional<std::int64_t> httpDateSeconds(std::string_view text);

}  // namespace ota
