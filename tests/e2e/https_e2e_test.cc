// The HTTPS agent end to end against TLS servers on loopback: a valid chain
// carries the query and the package, a certificate the agent must not trust
// stops the exchange before anything is touched, a query never follows a
// redirect to plain http while a package may, and a package comes through a
// CONNECT proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/https_fixture.h"
#include "support/connect_proxy.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Upper bound on each wait for an agent log line; a test that runs into it fails and prints the
// output collected so far.
constexpr milliseconds kPatience{20'000};

// Adds one shared check, expectUpdated, for the tests in which an update goes through. The ones
// that expect a refusal assert the untouched state themselves.
class HttpsE2eUpdateTest : public HttpsE2eTest {
 protected:
  // The device after a whole update from 1.0 to 1.1 with this package.
  void expectUpdated(const std::string& package) {
    EXPECT_EQ(readFile(device("main")), package);
    EXPECT_EQ(readFile(device("version.conf")), "1.1");
    // The backup carries the version it replaced in its name, so this holds only for a device
    // installed as 1.0 with the content "old executable".
    EXPECT_EQ(readFile(device("backup/main_1.0")), "old executable");
    // Compares the whole list in order: a second stop, a missing restart or a reboot ahead of the
    // restart would each fail.
    EXPECT_EQ(sudo_.commands(), (std::vector<std::string>{
                                    "systemctl stop carstart.service",
                                    "systemctl restart carstart.service",
                                    "reboot",
                                }));
  }
};

TEST_F(HttpsE2eUpdateTest, AValidChainCarriesTheQueryAndThePackage) {
  installDevice("1.0", "old executable");
  serveHttps(trustedIdentity()).assign("1.1", "new executable over tls");

  auto agent = startHttpsAgent();
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  // The agent is killed before the counts and files are read, so a further query cannot change
  // them in between.
  agent->stop(SIGKILL);
  EXPECT_EQ(agent->errors(), "");
  EXPECT_EQ(https_->queries(), 1);
  EXPECT_EQ(https_->downloads(), 1);
  expectUpdated("new executable over tls");
}

TEST_F(HttpsE2eUpdateTest, AnUntrustedCertificateEndsTheExchangeAndTouchesNothing) {
  TestAuthority stranger;
  struct Case {
    const char* what;
    TlsIdentity identity;
    const char* why;
  } cases[] = {
      {"an unknown authority", stranger.issue({.ipAddresses = {"127.0.0.1"}}),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"another host name", authority_.issue({.dnsNames = {"update.invalid"}}),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"an expired certificate",
       authority_.issue({.ipAddresses = {"127.0.0.1"},
                         .validFrom = -std::chrono::hours(48),
                         .validUntil = -std::chrono::hours(24)}),
       "SSL certificate problem: certificate has expired"},
  };
  // The cases share one fixture, so each round reinstalls the device, drops the recorded commands
  // and replaces the server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    installDevice("1.0", "old executable");
    sudo_.clearCommands();
    serveHttps(c.identity).assign("1.1", "never fetched");
    auto agent = startHttpsAgent();
    const std::string line = "发送请求失败: POST \"" + kHttpsQueryUrl + "\": " + c.why + "\n";
    ASSERT_TRUE(agent->waitForOutput(line, kPatience, 2)) << agent->output();
    agent->stop(SIGKILL);
    // The client checks the certificate during the TLS handshake, before it sends any HTTP, so
    // even the query must not have been counted.
    EXPECT_EQ(https_->queries(), 0);
    EXPECT_EQ(https_->downloads(), 0);
    // Only the start-up's check that the service runs.
    EXPECT_TRUE(sudo_.commands().empty()) << ::testing::PrintToString(sudo_.commands());
    EXPECT_EQ(readFile(device("main")), "old executable");
    EXPECT_EQ(readFile(device("version.conf")), "1.0");
    // Neither a backup nor a partial download may exist, which shows that the update never began.
    EXPECT_FALSE(exists(device("backup")));
    EXPECT_FALSE(exists(device("main.tmp")));
  }
}

// A device whose clock stands before the certificate's start (a board without
// a battery-backed clock, before time synchronisation) fails each query with its
// reason and touches nothing; once the clock is right (here: the server's
// certificate starting in the past instead) the next query goes on.
TEST_F(HttpsE2eUpdateTest, AClockBeforeTheCertificateFailsEachQueryUntilItIsRight) {
  installDevice("1.0", "old executable");
  serveHttps(authority_.issue({.ipAddresses = {"127.0.0.1"},
                               .validFrom = std::chrono::hours(24),
                               .validUntil = std::chrono::hours(48)}))
      .assign("1.1", "new executable over tls");
  auto agent = startHttpsAgent();
  const std::string failed = "发送请求失败: POST \"" + kHttpsQueryUrl +
                             "\": SSL certificate problem: certificate is not yet valid";
  ASSERT_TRUE(agent->waitForOutput(failed + "\n", kPatience, 2)) << agent->output();
  EXPECT_TRUE(sudo_.commands().empty()) << ::testing::PrintToString(sudo_.commands());
  EXPECT_EQ(readFile(device("main")), "old executable");
  EXPECT_FALSE(exists(device("main.tmp")));
  // Each query after the cycle's 10 s (a fifth off for a busy machine).
  std::vector<std::chrono::steady_clock::time_point> failures;
  for (const auto& line : agent->lines()) {
    if (line.text == failed) failures.push_back(line.at);
  }
  ASSERT_GE(failures.size(), 2u);
  EXPECT_GE(failures[1] - failures[0], 10 * kUnit * 4 / 5);

  serveHttps(trustedIdentity()).assign("1.1", "new executable over tls");
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);
  expectUpdated("new executable over tls");
}

TEST_F(HttpsE2eUpdateTest, AQueryIsNeverRedirectedToPlainHttp) {
  installDevice("1.0", "old executable");
  // The plain server has a newer version on offer, so an agent that followed the redirect would
  // find an update there and not merely an error.
  server_.assign("1.1", "from whoever is on the path");
  const std::string plainQuery =
      "http://127.0.0.1:" + std::to_string(OTA_E2E_PORT) + "/api/v1/ota/latestVersion";
  // The URL is captured by value because the server belongs to the fixture and outlives this
  // test's local variables.
  serveHttps(trustedIdentity()).answerQueriesWith([plainQuery](httplib::Response& res) {
    // Status 307 keeps the method and body, so a client that follows it would repeat the POST on
    // the plain port.
    res.set_redirect(plainQuery, 307);
  });

  auto agent = startHttpsAgent();
  const std::string line = "发送请求失败: POST \"" + kHttpsQueryUrl +
                           "\": refusing the redirect from https to plain http \"" + plainQuery +
                           "\"\n";
  ASSERT_TRUE(agent->waitForOutput(line, kPatience, 2)) << agent->output();
  agent->stop(SIGKILL);
  EXPECT_EQ(server_.queries(), 0);
  EXPECT_TRUE(sudo_.commands().empty()) << ::testing::PrintToString(sudo_.commands());
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
}

TEST_F(HttpsE2eUpdateTest, APackageMayComeFromAPlainMirror) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", "new executable from a mirror");
  // Both servers hold the same bytes, so the installed file cannot tell which of them delivered
  // it; the two download counts below do.
  serveHttps(trustedIdentity()).assign("1.1", "new executable from a mirror");
  https_->redirectPackages(server_.packageUrl());

  auto agent = startHttpsAgent();
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);
  // One request on each side: the HTTPS server counts the one it redirects, the plain server the
  // one that fetches the package.
  EXPECT_EQ(https_->downloads(), 1);
  EXPECT_EQ(server_.downloads(), 1);
  expectUpdated("new executable from a mirror");
}

TEST_F(HttpsE2eUpdateTest, APackageComesThroughAConnectProxy) {
  installDevice("1.0", "old executable");
  // The package's host is known to the proxy only; its certificate names it.
  serveHttps(trustedIdentity({"packages.update.test"})).assign("1.1", "new executable via proxy");
  const std::string port = std::to_string(OTA_E2E_HTTPS_PORT);
  https_->setPackageUrl("https://packages.update.test:" + port + "/pkg/main");
  ConnectProxy proxy(OTA_E2E_HTTPS_PORT);

  auto agent = startHttpsAgent({"HTTPS_PROXY=" + proxy.address()});
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);
  // The query goes to a loopback address, which never takes a proxy.
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"CONNECT packages.update.test:" + port + " HTTP/1.1"});
  // The tunnel ended at the same HTTPS server, which saw a single package request.
  EXPECT_EQ(https_->downloads(), 1);
  expectUpdated("new executable via proxy");
}

}  // namespace
}  // namespace ota::testing
