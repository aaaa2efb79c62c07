#include "http/http_date.h"

#include <curl/curl.h>

#include <string>

namespace ota {

std::optional<std::int64_t> httpDateSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string terminated(text);
  const time_t seconds = curl_getdate(terminated.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace ota
