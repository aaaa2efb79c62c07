// One version query exchange with the update server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

// The update server as the polling loop sees it: one exchange per cycle.
class UpdateServer {
 public:
  virtual ~UpdateServer() = default;
  virtual Result<Answer> queryLatestVersion(std::string_view deviceId) = 0;
};

// The agent's: exchanges through its polling client, each within the query's bounds.
class HttpUpdateServer : public UpdateServer {
 public:
  HttpUpdateServer(HttpClient& client, std::string url, Console& diagnostics,
                   const RequestLimits& limits)
      : client_(client), url_(std::move(url)), diagnostics_(diagnostics), limits_(limits) {}

  Result<Answer> queryLatestVersion(std::string_view deviceId) override {
    return ota::queryLatestVersion(client_, url_, deviceId, diagnostics_, limits_);
  }

 private:
  HttpClient& client_;
  std::string url_;
  Console& diagnostics_;
  RequestLimits limits_;
};

}  // namespace ota
