/*
 * Checks the log format byte by byte: the escaping of control, quote and non-ASCII bytes, and the
 * full line with and without its optional values.
 */
#include "request_log.h"

#include <gtest/gtest.h>

namespace ota_server {
namespace {

TEST(RequestLog, EscapesEverythingThatCouldForgeOrColourALine) {
  // The case with a NUL byte gives its length, 3, because a view made from the bare literal would
  // end at the NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"dev-01 A~z", "dev-01 A~z"},        {"dev\n", "dev\\x0a"},
      {"a\r\nb", "a\\x0d\\x0ab"},          {std::string_view("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred", "\\x1b[31mred"},     {"quote\" back\\", "quote\\x22 back\\x5c"},
      {"\x7f\xc3\xa9", "\\x7f\\xc3\\xa9"},
  };
  for (auto [raw, escaped] : cases) EXPECT_EQ(escapeForLog(raw), escaped);
}

TEST(RequestLog, FormatsOneLineWithUtcTime) {
  // 1,700,000,000 seconds and 42 ms: the fraction must be padded to .042.
  RequestLogEntry entry{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'042)),
      "127.0.0.1:40112",
      "POST",
      "/api/v1/ota/latestVersion",
      200,
      "dev-1\n",
      "1.1",
      "ota-agent/0.1.0+fleet3 \"x\""};
  EXPECT_EQ(formatLogLine(entry),
            "2023-11-14T22:13:20.042Z 127.0.0.1:40112 POST /api/v1/ota/latestVersion 200 "
            "device_id=\"dev-1\\x0a\" version=\"1.1\" user_agent=\"ota-agent/0.1.0+fleet3 "
            "\\x22x\\x22\"\n");
  // Missing values must appear as bare dashes, with their names kept in place.
  entry.deviceId.reset();
  entry.version.reset();
  entry.userAgent.reset();
  entry.status = 404;
  EXPECT_TRUE(formatLogLine(entry).ends_with(" 404 device_id=- version=- user_agent=-\n"));
}

}  // namespace
}  // namespace ota_server
