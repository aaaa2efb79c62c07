/*
 * Turns an HTTP answer into an Answer, with status and Content-Type deciding whether the body
 * reaches a decoder. A body that fails to decode makes a 2xx answer a failure, while from 400 up
 * it costs only a warning line and the status survives.
 */
#include "agent/protocol/answer_reading.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "agent/protocol/content_type.h"
#include "agent/protocol/json_answer_decoder.h"
#include "agent/protocol/xml_answer_decoder.h"

namespace ota {
namespace {

Status decodeBody(BodyFormat format, std::string_view body, ResponseData& record) {
  return format == BodyFormat::kJson ? decodeJsonAnswer(body, record)
                                     : decodeXmlAnswer(body, record);
}

}  // namespace

std::string undecodableBodyWarning(std::string_view message) {
  using namespace std::chrono;
  const auto now = floor<microseconds>(system_clock::now());
  // Rounding down keeps the remainder between 0 and 999999, so date and fraction describe one
  // instant.
  const auto wholeSeconds = floor<seconds>(now);
  const std::time_t seconds = system_clock::to_time_t(wholeSeconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &local);
  char micros[8];
  // Point, six digits and terminator fill the eight bytes exactly; 42 microseconds give ".000042".
  std::snprintf(micros, sizeof micros, ".%06d", static_cast<int>((now - wholeSeconds).count()));
  std::string line = date;
  line += micros;
  line += " WARN ota-agent: Cannot unmarshal response body: ";
  line += message;
  line += '\n';
  return line;
}

Result<Answer> readAnswer(const HttpResponse& response, Console& diagnostics) {
  Answer answer{response.status, {}};
  // Returned before the Content-Type is looked at, so a 204 labelled JSON still has an empty
  // record.
  if (response.status == 204) return answer;
  const BodyFormat format = classifyContentType(response.header("Content-Type"));
  if (format == BodyFormat::kNone) return answer;
  if (response.status >= 200 && response.status <= 299) {
    if (Status decoded = decodeBody(format, response.body, answer.record); !decoded) {
      return std::unexpected(decoded.error());
    }
  } else if (answer.isError()) {
    if (Status decoded = decodeBody(format, response.body, answer.record); !decoded) {
      diagnostics.write(undecodableBodyWarning(decoded.error().message));
    }
  }
  return answer;
}

}  // namespace ota
