/*
 * Performs one version query: encodes the device id, posts it and hands the response to
 * readAnswer.
 */
#include "agent/protocol/exchange.h"

#include "agent/protocol/answer_reading.h"
#include "agent/protocol/request_encoding.h"

namespace ota {

Result<Answer> queryLatestVersion(HttpClient& client, std::string_view url,
                                  std::string_view deviceId, Console& diagnostics,
                                  const RequestLimits& limits) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = encodeRequestBody(RequestBody{std::string(deviceId)});
  // Its answer decides what the device runs: once on https, never handed to plain http.
  request.mayLeaveHttps = false;
  // The caller's limits are copied and only the body size is replaced, so a different bodyBytes
  // passed in has no effect.
  RequestLimits bounded = limits;
  bounded.bodyBytes = kAnswerBodyLimit;
  Result<HttpResponse> response = client.send(request, bounded);
  // A failed send returns the client's error here and never reaches readAnswer.
  if (!response) return std::unexpected(response.error());
  return readAnswer(*response, diagnostics);
}

}  // namespace ota
