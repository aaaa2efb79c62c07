// The client against the system's own configuration, replaced for the test in a
// network and mount namespace of its own: a resolver whose name server never
// answers, and a trust store that holds an authority made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "http/http_client.h"
#include "support/loopback_server.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace ota {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::PrivateNetwork;
using testing::PrivateNetworkEnvironment;
using testing::SilentNameServer;
using testing::TestAuthority;

::testing::Environment* const network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment(true));

class DiscardingSink : public BodySink {
 public:
  Status begin(const AnswerHead&) override { return {}; }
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

// The system's trusted authorities, both the bundle file and the hashed
// directory libcurl reads, replaced by one authority for as long as the object
// lives (inside the private mount namespace only).
class SystemTrustStore {
 public:
  explicit SystemTrustStore(const TestAuthority& authority) {
    testing::writeFile(dir_ / "ca-certificates.crt", authority.certificatePem());
    testing::writeFile(dir_ / authority.hashedName(), authority.certificatePem());
    if (::mount(dir_.path().c_str(), kDirectory, nullptr, MS_BIND, nullptr) != 0) {
      failure_ = std::string("bind-mounting ") + kDirectory + ": " + std::strerror(errno);
    }
  }
  ~SystemTrustStore() {
    if (failure_.empty()) ::umount2(kDirectory, MNT_DETACH);
  }
  const std::string& failure() const { return failure_; }

 private:
  static constexpr const char* kDirectory = "/etc/ssl/certs";
  testing::TempDir dir_;
  std::string failure_;
};

TEST(SystemTrustStoreTest, BuiltInAuthoritiesReplaceTheSystemsStore) {
  if (!PrivateNetwork::entered()) GTEST_SKIP() << PrivateNetwork::reason();
  TestAuthority systemAuthority;  // as if the system trusted it
  TestAuthority fleetAuthority;   // the one built into the agent
  SystemTrustStore store(systemAuthority);
  ASSERT_EQ(store.failure(), "");
  auto serve = [](const testing::TlsIdentity& identity) {
    return std::make_unique<testing::LoopbackServer>(identity, [](httplib::Server& s) {
      s.Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("over tls", "application/octet-stream");
      });
    });
  };
  auto systemTrusted = serve(systemAuthority.issue({.ipAddresses = {"127.0.0.1"}}));
  auto fleetTrusted = serve(fleetAuthority.issue({.ipAddresses = {"127.0.0.1"}}));
  struct Case {
    const char* what;
    std::string builtIn;
    testing::LoopbackServer& server;
    bool trusted;
  } cases[] = {
      {"no built-in authorities: the system's store", "", *systemTrusted, true},
      {"no built-in authorities, another authority", "", *fleetTrusted, false},
      {"built-in authorities", fleetAuthority.certificatePem(), *fleetTrusted, true},
      {"built-in authorities: the system's store no longer counts", fleetAuthority.certificatePem(),
       *systemTrusted, false},
  };
  for (const Case& c : cases) {
    HttpClient client({.trustedAuthorities = c.builtIn});
    HttpRequest request;
    request.url = c.server.url("/x");
    Result<HttpResponse> response = client.send(request, {.total = 5s});
    if (c.trusted) {
      ASSERT_TRUE(response) << c.what << ": " << response.error().message;
      EXPECT_EQ(response->body, "over tls") << c.what;
    } else {
      ASSERT_FALSE(response) << c.what;
      EXPECT_THAT(response.error().message, HasSubstr("unable to get local issuer certificate"))
          << c.what;
    }
  }
}

}  // namespace
}  // namespace ota
