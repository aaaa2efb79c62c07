/*
 * Asks a server for the latest version: posts the device id as JSON and reads the response into an
 * Answer.
 */
#include "agent/exchange.h"

#include "agent/answer_reading.h"
#include "agent/request_encoding.h"

namespace ota {

Result<Answer> queryLatestVersion(HttpClient& client, std::string_view url,
                                  std::string_view deviceId, Console& diagnostics,
                                  const RequestLimits& limits) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = encodeRequestBody(RequestBody{std::string(deviceId)});
  Result<HttpResponse> response = client.send(request, limits);
  // An error from send is returned unchanged, and diagnostics then gets nothing from readAnswer.
  if (!response) return std::unexpected(response.error());
  return readAnswer(*response, diagnostics);
}

}  // namespace ota
