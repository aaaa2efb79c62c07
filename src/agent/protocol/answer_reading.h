// Turns the HTTP answer to a version query into the exchange's outcome.
#pragma once

#include <string>
#include <string_view>

#include "agent/protocol/records.h"
#include "console.h"
#include "error.h"
#include "http/http_client.h"

namespace ota {

// Status 204 and bodies that are neither JSON nor XML are never decoded. A
// 2xx body that does not decode is a failure with the decoder's message. A
// body of 400 or above goes into the error record as far as it decodes, and a
// decoding problem writes one warning line to diagnostics. Other statuses are
// not decoded.
Result<Answer> readAnswer(const HttpResponse& response, Console& diagnostics);

// "<local date> <time to the microsecond> WARN ota-agent: Cannot unmarshal
// response body: <message>\n", e.g. "2026/12/20 14:03:05.123456 WARN ...".
std::string undecodableBodyWarning(std::string_view message);

}  // namespace ota
