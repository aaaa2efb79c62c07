/*
 * Checks one update query end to end. Each test starts a loopback server with a scripted raw
 * answer, sends the query through a real HttpClient, and compares the result, the recorded request
 * or the diagnostics text with what it expects. The fixture holds the client, the console and the
 * usual limits; it clears the proxy variables before a test and restores them after it. The tests
 * cover the bytes of the request, a table of answers from good to cut short, and the time limit.
 */
#include "agent/protocol/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace ota {
namespace {

using namespace std::chrono_literals;
using testing::gzipped;
using testing::rawAnswer;
using testing::rawBody;
using testing::rawHeader;
using testing::RawServer;

constexpr const char* kPath = "/api/v1/ota/latestVersion";

// Proxy settings of the surroundings must not reroute loopback requests.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value is copied into saved_ before unsetenv, because the pointer from getenv need not stay
    // valid once the environment changes.
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_.push_back({name, value});
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Puts back just the variables that SetUp found set; the others stay unset, as they were.
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  static constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                                    "https_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
  HttpClient client_;
  RecordingConsole diagnostics_;
  const RequestLimits limits_{.total = 5s, .stall = 0ms};
};

TEST_F(ExchangeTest, PostsTheIdentityAsCompactJson) {
  RawServer server(
      {{rawAnswer(204, "Content-Type: application/json\r\n", R"({"errCode":1})"), 0ms, ""}});
  const Result<Answer> answer =
      queryLatestVersion(client_, server.url(kPath), "car<7>&\n", diagnostics_, limits_);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 204);
  // The scripted body carries errCode 1, so decoding it would make the record differ from an empty
  // one.
  EXPECT_EQ(answer->record, ResponseData{}) << "a 204 body is never decoded";

  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  EXPECT_TRUE(request.starts_with(std::string("POST ") + kPath + " HTTP/1.1\r\n")) << request;
  EXPECT_EQ(rawHeader(request, "Content-Type"), "application/json");
  // A raw string, so its backslashes are real bytes of the body: the angle brackets and the
  // ampersand travel as six-character escapes and the newline as two characters. That makes 40
  // bytes, which the Content-Length check below relies on.
  const std::string expectedBody = R"({"device_id":"car\u003c7\u003e\u0026\n"})";
  EXPECT_EQ(rawBody(request), expectedBody);
  EXPECT_EQ(rawHeader(request, "Content-Length"), std::to_string(expectedBody.size()));
  EXPECT_EQ(diagnostics_.text(), "");
}

TEST_F(ExchangeTest, OutcomeFollowsTheServersAnswer) {
  const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
  const std::string answerBody =
      R"({"data":{"version":"2.0","url":"http://127.0.0.1/pkg","md5":"d41d8cd98f00b204e9800998ecf8427e"}})";
  const ResponseData assigned{
      {"2.0", "http://127.0.0.1/pkg", "d41d8cd98f00b204e9800998ecf8427e", "", false}, 0, ""};
  // The longest body read whole: a long description fills it up to the byte.
  const std::string prefix = R"({"data":{"version":"2.0","description":")";
  // The 3 stands for the closing quote and two braces added on the next line. The prefix is 40
  // bytes, so the padding is 1048576 - 40 - 3 = 1048533 bytes and the whole body is exactly at the
  // limit.
  const std::string padding(kAnswerBodyLimit - prefix.size() - 3, 'd');
  const std::string largest = prefix + padding + R"("}})";
  const ResponseData tooLong{{}, 0, "answer body longer than 1048576 bytes (1 MiB)"};
  struct Case {
    const char* what;
    std::string answer;
    std::optional<long> status;  // none: the outcome is a failure naming `record.ErrMsg`
    ResponseData record;
    bool warned;
  };
  // A wrong type is a failure at 200, but at 404 it gives an answer plus a warning and keeps the
  // members that did decode: errCode "7" leaves 0 while the message survives. Truncated JSON at
  // 500 keeps nothing. The size limit is different: it fails the exchange at 404 too, and counts
  // the bytes after gzip decoding.
  const Case cases[] = {
      {"200 with JSON", rawAnswer(200, json, answerBody), 200, assigned, false},
      {"200 with gzip-encoded JSON",
       rawAnswer(200, json + "Content-Encoding: gzip\r\n", gzipped(answerBody)), 200, assigned,
       false},
      {"200 with XML",
       rawAnswer(200, "Content-Type: text/xml\r\n",
                 "<a><Data><Version>2.0</Version></Data><ErrMsg>x</ErrMsg></a>"),
       200, ResponseData{{"2.0", "", "", "", false}, 0, "x"}, false},
      {"200 with text/html", rawAnswer(200, "Content-Type: text/html\r\n", answerBody), 200,
       ResponseData{}, false},
      {"200 with an empty JSON body", rawAnswer(200, json, ""), std::nullopt,
       ResponseData{{}, 0, "malformed JSON body"}, false},
      {"200 with a number for the version", rawAnswer(200, json, R"({"data":{"version":2.0}})"),
       std::nullopt, ResponseData{{}, 0, "data.version"}, false},
      {"404 with errCode 7", rawAnswer(404, json, R"({"errCode":7,"errMsg":"unknown device"})"),
       404, ResponseData{{}, 7, "unknown device"}, false},
      {"404 with errCode as a string",
       rawAnswer(404, json, R"({"errCode":"7","errMsg":"unknown device"})"), 404,
       ResponseData{{}, 0, "unknown device"}, true},
      {"500 with truncated JSON", rawAnswer(500, json, R"({"errCode":7,"errMsg":"bro)"), 500,
       ResponseData{}, true},
      {"200 with a body of exactly 1 MiB", rawAnswer(200, json, largest), 200,
       ResponseData{{"2.0", "", "", padding, false}, 0, ""}, false},
      {"200 with a body one byte longer", rawAnswer(200, json, largest + " "), std::nullopt,
       tooLong, false},
      {"404 whose gzip-encoded body decodes to more than 1 MiB",
       rawAnswer(404, json + "Content-Encoding: gzip\r\n", gzipped(largest + " ")), std::nullopt,
       tooLong, false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":", std::nullopt,
       ResponseData{{}, 0, "POST \""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server per case, so the request count at the end of the loop belongs to this case
    // alone.
    RawServer server({{c.answer, 0ms, ""}});
    // The console belongs to the fixture and outlives a case; without this, one case's warning
    // would show up in the next.
    diagnostics_.clear();
    const Result<Answer> answer =
        queryLatestVersion(client_, server.url(kPath), "dev-1", diagnostics_, limits_);
    if (c.status) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->status, *c.status);
      EXPECT_EQ(answer->isError(), *c.status >= 400);
      EXPECT_EQ(answer->record, c.record);
    } else {
      ASSERT_FALSE(answer.has_value());
      // Searched for as a substring, so a case names just the telling part of the message, such as
      // data.version.
      EXPECT_NE(answer.error().message.find(c.record.ErrMsg), std::string::npos)
          << answer.error().message;
    }
    if (c.warned) {
      EXPECT_TRUE(diagnostics_.text().find("WARN ota-agent: Cannot unmarshal response body: ") !=
                  std::string::npos)
          << diagnostics_.text();
    } else {
      EXPECT_EQ(diagnostics_.text(), "");
    }
    EXPECT_EQ(server.requests().size(), 1u) << "one attempt, no retry";
  }
}

TEST_F(ExchangeTest, TimeLimitEndsASilentServerAsAFailure) {
  // Nothing is scripted ahead of the 5 s pause, so the query's own 300 ms limit has to end the
  // exchange.
  RawServer server({{"", 5s, rawAnswer(200, "Content-Type: application/json\r\n", "{}")}});
  const auto start = std::chrono::steady_clock::now();
  const Result<Answer> answer = queryLatestVersion(client_, server.url(kPath), "dev-1",
                                                   diagnostics_, RequestLimits{.total = 300ms});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().message.find(server.url(kPath)), std::string::npos)
      << "the client's own message comes back: " << answer.error().message;
  // Far enough above 300 ms for a slow machine, yet below the 5 s pause, so an exchange that
  // waited for the server would fail here.
  EXPECT_LT(elapsed, 2s);
}

}  // namespace
}  // namespace ota
