// A name lookup that never answers must not hold a request past its bounds.
// The test runs in a network of its own whose resolver asks a name server on its
// loopback that takes every question and never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "agent/http_client.h"
#include "support/private_network.h"

namespace ota {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::PrivateNetwork;
using testing::PrivateNetworkEnvironment;
using testing::SilentNameServer;

::testing::Environment* const network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

class DiscardingSink : public BodySink {
 public:
  Status begin(long) override { return {}; }
  Status write(std::string_view) override { return {}; }
};

TEST(UnansweredLookupTest, EndsAQueryAndADownloadAtTheirBounds) {
  if (!PrivateNetwork::entered()) GTEST_SKIP() << PrivateNetwork::reason();
  SilentNameServer nameServer;
  ASSERT_EQ(nameServer.failure(), "");
  struct Case {
    const char* what;
    RequestLimits limits;
    bool streamed;
    const char* reason;
  } cases[] = {
      {"a query with its total bound", {.total = 1s}, false, "Resolving timed out"},
      {"a download with its stall bound", {.stall = 1s}, true, "no data received for"},
      {"a download with its rate bound",
       {.slowest = {.bytes = 1024, .window = 1s}},
       true,
       "fewer than 1024 bytes (1 KiB) received in 1000 ms"},
  };
  for (const Case& c : cases) {
    HttpClient client;
    HttpRequest request;
    request.url = "http://update.test:8080/pkg/main";
    DiscardingSink sink;
    const auto start = std::chrono::steady_clock::now();
    std::optional<Error> failure;
    if (c.streamed) {
      if (Result<long> status = client.stream(request, sink, c.limits); !status) {
        failure = status.error();
      }
    } else if (Result<HttpResponse> response = client.send(request, c.limits); !response) {
      failure = response.error();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(failure) << c.what;
    EXPECT_THAT(failure->message, HasSubstr(c.reason)) << c.what;
    // Waiting for the resolver would take its 30 s per attempt.
    EXPECT_LT(took, 2500ms) << c.what << ": " << failure->message;
  }
}

}  // namespace
}  // namespace ota
