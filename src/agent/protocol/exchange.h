// One version query exchange with the update server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/protocol/records.h"
#include "console.h"
#include "error.h"
#include "http/http_client.h"

namespace ota {

// The longest answer body an exchange reads (any status, after gzip decoding):
// far above any real answer, and small beside the device's memory.
inline constexpr size_t kAnswerBodyLimit = 1024 * 1024;

// One exchange: POST {"device_id":...} to url. A failure carries the
// client's or the decoder's message; a body longer than kAnswerBodyLimit is
// such a failure, and no more of it is read. A chain that went over https is
// never redirected to plain http. Warnings about an undecodable error body
// go to diagnostics (standard error in the agent).
Result<Answer> queryLatestVersion(HttpClient& client, std::string_view url,
                                  std::string_view deviceId, Console& diagnostics,
                                  const RequestLimits& limits);

}  // namespace ota
