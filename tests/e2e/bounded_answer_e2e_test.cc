// Whatever a server sends in answer to a version query, the agent reads at most
// 1 MiB of it (after gzip decoding): gigabytes of body, announced, streamed or
// packed into a gzip bomb, end the exchange as a failure that names the bound,
// and the agent's resident memory stays where it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>

#include "e2e/e2e_fixture.h"
#include "support/loopback_server.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{30'000};
constexpr unsigned long long kOffered = 4ull << 30;  // what each answer would be
constexpr size_t kPiece = 64 * 1024;

class BoundedAnswerE2eTest : public E2eTest {};

TEST_F(BoundedAnswerE2eTest, GigabytesOfAnswerEndTheQueryWithMemoryFlat) {
  installDevice("1.0", "old executable");
  const std::string zeros = gzipped(std::string(16 << 20, '\0'));  // 16 MiB in about 16 KiB
  std::atomic<unsigned long long> sent[3] = {0, 0, 0};
  // Query 1 gets an ordinary error answer; 2 to 4 get 4 GiB each; then errors again.
  server_.answerQueries(500, R"({"errCode":5,"errMsg":"busy"})");
  server_.onQuery([&](int n) {
    if (n < 2 || n > 4) {
      server_.answerQueriesWith(nullptr);
      return;
    }
    std::atomic<unsigned long long>& counter = sent[n - 2];
    server_.answerQueriesWith([&, n](httplib::Response& res) {
      auto provider = [&, n](size_t, httplib::DataSink& sink) {
        const std::string piece = n == 3 ? zeros : std::string(kPiece, ' ');
        if (counter.load() >= kOffered || !sink.write(piece.data(), piece.size())) return false;
        counter.fetch_add(piece.size());
        return true;
      };
      if (n == 2) {  // streamed, no length announced
        res.set_chunked_content_provider("application/json", provider);
      } else if (n == 3) {  // a gzip bomb: 4 GiB of zeros in about 4 MiB
        res.set_header("Content-Encoding", "gzip");
        res.set_chunked_content_provider("application/octet-stream", provider);
      } else {  // announced
        res.set_content_provider(kOffered, "application/json",
                                 [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                   return provider(offset, sink);
                                 });
      }
    });
  });

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput("请求出错，状态码: 500", kPatience)) << agent->output();
  const long idleKiB = peakResidentKiB(agent->pid());
  const std::string failure = "\": answer body longer than 1048576 bytes (1 MiB)\n";
  ASSERT_TRUE(agent->waitForOutput(failure, kPatience, 3)) << agent->output();
  const long peakKiB = peakResidentKiB(agent->pid());
  ASSERT_TRUE(agent->waitForOutput("请求出错，状态码: 500", kPatience, 2)) << agent->output();
  agent->stop(SIGKILL);

  std::ostringstream figures;
  figures << "peak resident " << idleKiB << " KiB after an ordinary exchange, " << peakKiB
          << " KiB after three answers of 4 GiB; the server got out " << (sent[0] >> 10) << ", "
          << (sent[1] >> 10) << " (gzip), " << (sent[2] >> 10) << " (announced) KiB";
  RecordProperty("figures", figures.str());
  std::cout << figures.str() << "\n";

  EXPECT_EQ(countOf(agent->output(),
                    "发送请求失败: POST \"http://127.0.0.1:" + std::to_string(OTA_E2E_PORT) +
                        "/api/v1/ota/latestVersion" + failure),
            3)
      << agent->output();
  for (const auto& counter : sent) {
    // The bound, what was in flight and the socket buffers; never the gigabytes.
    EXPECT_LT(counter.load(), 64ull << 20) << figures.str();
  }
  // The announced length is refused before any of the body is read.
  EXPECT_LT(sent[2].load(), 16ull << 20) << figures.str();
  EXPECT_TRUE(sudo_.commands().empty()) << ::testing::PrintToString(sudo_.commands());
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in its quarantine; the plain build
  // measures the agent itself.
  EXPECT_LE(peakKiB - idleKiB, 4 * 1024) << figures.str();
#endif
}

}  // namespace
}  // namespace ota::testing
