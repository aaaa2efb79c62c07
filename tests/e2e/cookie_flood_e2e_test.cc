// A server that sets 50 new cookies of almost 4 KB with every answer (as many
// as libcurl takes from one answer) cannot grow the agent: its cookie store is
// bounded, and the session cookie the server set once and gets back with every
// query stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "e2e/e2e_fixture.h"

namespace ota::testing {
namespace {

using std::chrono::steady_clock;

constexpr int kWarmUpQueries = 20;
constexpr int kQueries = 150;
constexpr int kCookiesPerAnswer = 50;
constexpr auto kDeadline = std::chrono::seconds(90);

class CookieFloodE2eTest : public E2eTest {};

TEST_F(CookieFloodE2eTest, NewCookiesWithEveryAnswerLeaveMemoryFlatAndTheSessionCookieWorking) {
  installDevice("1.0", "old executable");
  // libcurl sends longer names first and stops at 8 KiB of cookies, so the junk
  // has shorter names than the session cookie: whether it is sent is then up to
  // the store alone.
  const std::string junk(3900, 'x');
  server_.onQuery([&](int n) {
    server_.answerQueriesWith([&, n](httplib::Response& res) {
      if (n == 1) res.set_header("Set-Cookie", "session_id=s1; Path=/");
      for (int i = n == 1 ? 1 : 0; i < kCookiesPerAnswer; ++i) {
        res.set_header("Set-Cookie",
                       "j" + std::to_string(n) + "_" + std::to_string(i) + "=" + junk + "; Path=/");
      }
      res.status = 500;
      res.set_content(R"({"errCode":5,"errMsg":"busy"})", "application/json");
    });
  });

  auto agent = startAgent();
  const auto deadline = steady_clock::now() + kDeadline;
  ASSERT_TRUE(waitForQueries(*agent, kWarmUpQueries, deadline)) << agent->output();
  const long warmKiB = peakResidentKiB(agent->pid());
  ASSERT_TRUE(waitForQueries(*agent, kQueries, deadline))
      << "only " << server_.queries() << " queries in time\n"
      << agent->output().substr(0, 4000);
  const long lateKiB = peakResidentKiB(agent->pid());
  agent->stop(SIGKILL);

  std::ostringstream figures;
  figures << "peak resident " << warmKiB << " KiB after " << kWarmUpQueries << " queries, "
          << lateKiB << " KiB after " << kQueries << " (each answer set " << kCookiesPerAnswer
          << " new cookies of " << junk.size() << " bytes)";
  RecordProperty("figures", figures.str());
  std::cout << figures.str() << "\n";

  const std::vector<std::string> cookies = server_.queryCookies();
  ASSERT_GE(cookies.size(), size_t{kQueries});
  EXPECT_EQ(cookies[0], "");
  for (size_t i = 1; i < cookies.size(); ++i) {
    EXPECT_TRUE(cookies[i].starts_with("session_id=s1; ")) << "query " << i + 1;
  }
  EXPECT_GE(countOf(agent->output(), "请求出错，状态码: 500"), kQueries - 1);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in its quarantine; the plain build
  // measures the agent itself. Without a bound the store grows by about 200 KB
  // with every answer.
  EXPECT_LE(lateKiB - warmKiB, 1024) << figures.str();
#endif
}

}  // namespace
}  // namespace ota::testing
