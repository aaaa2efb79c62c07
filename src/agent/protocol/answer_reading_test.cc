/*
 * Checks which answers get their bodies decoded, and what an undecodable error body leaves behind.
 * One table crosses statuses with content types against a single expected record; two further
 * tests look at the warning line, first its shape and then its clock. The last one changes the
 * process's time zone and puts it back.
 */
#include "agent/protocol/answer_reading.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace ota {
namespace {

constexpr const char* kJsonBody = R"({"data":{"version":"1.1"},"errCode":7,"errMsg":"m"})";
constexpr const char* kXmlBody =
    "<r><Data><Version>1.1</Version></Data><ErrCode>7</ErrCode>"
    "<ErrMsg>m</ErrMsg></r>";
// Both bodies above decode to this record, so a row needs only a flag to say what it expects.
const ResponseData kDecoded{{"1.1", "", "", "", false}, 7, "m"};

TEST(ReadAnswer, StatusAndContentTypeDecideWhetherTheBodyIsDecoded) {
  struct Case {
    long status;
    std::vector<HttpHeader> headers;
    std::string body;
    bool decoded;
  };
  // Rows sit on the edges of the ranges: 299 and 400 decode, 204 and 399 do not. The "not json"
  // and "garbage" bodies would fail if a decoder saw them.
  const Case cases[] = {
      {200, {{"Content-Type", "application/json"}}, kJsonBody, true},
      {200, {{"content-type", "application/json; charset=utf-8"}}, kJsonBody, true},
      {201, {{"Content-Type", "application/problem+json"}}, kJsonBody, true},
      {299, {{"Content-Type", "text/json"}}, kJsonBody, true},
      {200, {{"Content-Type", "application/xml"}}, kXmlBody, true},
      {200, {{"Content-Type", "text/html"}}, kJsonBody, false},
      {200, {}, kJsonBody, false},
      {204, {{"Content-Type", "application/json"}}, kJsonBody, false},
      {204, {{"Content-Type", "application/json"}}, "not json", false},
      {100, {{"Content-Type", "application/json"}}, kJsonBody, false},
      {302, {{"Content-Type", "application/json"}}, kJsonBody, false},  // redirect not followed
      {304, {{"Content-Type", "application/json"}}, "garbage", false},
      {399, {{"Content-Type", "application/json"}}, kJsonBody, false},
      {400, {{"Content-Type", "application/json"}}, kJsonBody, true},
      {404, {{"Content-Type", "application/xml"}}, kXmlBody, true},
      {500, {{"Content-Type", "text/html"}}, "<html>oops</html>", false},
      {503, {}, kJsonBody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RecordingConsole diagnostics;
    const Result<Answer> answer =
        readAnswer(HttpResponse{c.status, c.headers, c.body}, diagnostics);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->isError(), c.status >= 400);
    EXPECT_EQ(answer->record, c.decoded ? kDecoded : ResponseData{});
    // Holds for the 500 with an HTML body too: a body given to no decoder cannot cause a warning.
    EXPECT_EQ(diagnostics.text(), "");
  }
}

TEST(ReadAnswer, UndecodableErrorBodyWritesOneStampedWarning) {
  RecordingConsole diagnostics;
  // The body breaks off after its 12 bytes, hence offset 12 below. The errCode 7 it had already
  // shown does not reach the record.
  const Result<Answer> answer = readAnswer(
      HttpResponse{502, {{"Content-Type", "application/json"}}, R"({"errCode":7)"}, diagnostics);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 502);
  EXPECT_EQ(answer->record, ResponseData{});
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} WARN ota-agent: Cannot unmarshal response )"
      R"(body: malformed JSON body: unexpected end of input at offset 12\n)");
  EXPECT_TRUE(std::regex_match(diagnostics.text(), line)) << diagnostics.text();
}

TEST(ReadAnswer, WarningCarriesTheLocalTime) {
  // A zone five and a half hours east of UTC, written so no zone database is needed.
  const char* saved = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards that
  // pointer is only tested for null.
  const std::string savedZone = saved ? saved : "";
  ::setenv("TZ", "XYZ-05:30", 1);
  ::tzset();
  const std::time_t before = std::time(nullptr);
  const std::string warning = undecodableBodyWarning("x");
  // The zone is restored ahead of the assertions, since a failing ASSERT_NE returns at once and
  // would leave it set for later tests.
  saved ? ::setenv("TZ", savedZone.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();

  std::tm parsed{};
  ASSERT_NE(::strptime(warning.c_str(), "%Y/%m/%d %H:%M:%S", &parsed), nullptr) << warning;
  // timegm reads the local time shown as if it were UTC, so the difference is the zone's offset:
  // 19800 seconds here. Two seconds either way allow for the clock ticking between the two
  // readings.
  const long long shownMinusUtc = static_cast<long long>(::timegm(&parsed)) - before;
  EXPECT_GE(shownMinusUtc, 5 * 3600 + 30 * 60 - 2) << warning;
  EXPECT_LE(shownMinusUtc, 5 * 3600 + 30 * 60 + 2) << warning;
}

}  // namespace
}  // namespace ota
