// What every end-to-end test needs: the test agent's device directory laid out
// afresh, a stand-in sudo, and an update server on the agent's built-in port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/fake_sudo.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace ota::testing {

// The test agent's built-in waits: one second of the agent lasts this long.
inline constexpr std::chrono::milliseconds kUnit{OTA_E2E_WAIT_UNIT_MS};

// An update server on 127.0.0.1:OTA_E2E_PORT that assigns one version and
// serves one package at /pkg/main; with tls, the HTTPS agent's server on
// 127.0.0.1:OTA_E2E_HTTPS_PORT, presenting that certificate.
class E2eUpdateServer {
 public:
  explicit E2eUpdateServer(const TlsIdentity* tls = nullptr);
  ~E2eUpdateServer();

  // The answer to every query. An empty md5 means: the MD5 of the package.
  void assign(std::string version, std::string package, int packageStatus = 200,
              std::string md5 = "");
  // Answers every query with this status and body instead.
  void answerQueries(int status, std::string body, std::string contentType = "application/json");
  // Runs on the server's thread before each query is answered, with the query's
  // number (from 1); it may call assign(), answerQueries() and the package hooks.
  void onQuery(std::function<void(int)> hook);
  // Adds a header to every query answer from now on.
  void addQueryHeader(std::string name, std::string value);
  // Answers every query with what respond puts into the response instead (a
  // streamed body, a redirect, ...), on the server's thread.
  void answerQueriesWith(std::function<void(httplib::Response&)> respond);
  // The signature every answer of assign() carries from now on (data.signature);
  // empty: none.
  void signAnswers(std::string signature);
  // The address the answers name for the package; empty: packageUrl().
  void setPackageUrl(std::string url);
  // Package requests are answered with a 302 to location instead; empty: served.
  void redirectPackages(std::string location);
  // Runs once, on the server's thread, when the next package request arrives,
  // before any byte of the answer is sent.
  void onPackageRequest(std::function<void()> hook);
  // Runs once, on the server's thread, after the first half of the next package
  // has been sent; the connection is then closed without the second half.
  void onPackageHalfSent(std::function<void()> hook);

  std::string packageUrl() const;
  int queries();
  std::vector<std::string> queryBodies();
  // The "Cookie" header of each query, oldest first ("" without one).
  std::vector<std::string> queryCookies();
  // The "User-Agent" header of each query, oldest first.
  std::vector<std::string> queryUserAgents();
  int downloads();
  // When the first query arrived.
  std::chrono::steady_clock::time_point firstQueryAt();
  // When each query and each package request arrived, oldest first.
  std::vector<std::chrono::steady_clock::time_point> queryTimes();
  std::vector<std::chrono::steady_clock::time_point> downloadTimes();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_;
  std::thread thread_;
  std::mutex mutex_;
  std::string version_;
  std::string package_;
  int packageStatus_ = 200;
  std::string md5_;
  std::string signature_;
  std::string answeredUrl_;
  std::string packageRedirect_;
  std::vector<std::pair<std::string, std::string>> queryHeaders_;
  std::function<void(int)> atQuery_;
  std::function<void()> atPackageRequest_;
  std::function<void()> atPackageHalf_;
  std::function<void(httplib::Response&)> respond_;
  int queryStatus_ = 0;
  std::string queryBody_;
  std::string queryContentType_;
  std::vector<std::string> queryBodies_;
  std::vector<std::string> queryCookies_;
  std::vector<std::string> queryUserAgents_;
  std::vector<std::chrono::steady_clock::time_point> queryTimes_;
  std::vector<std::chrono::steady_clock::time_point> downloadTimes_;
};

std::string md5Hex(std::string_view data);
// text as the content of a JSON string, its quotes, backslashes and line ends escaped.
std::string jsonEscaped(std::string_view text);
// A package of this many random bytes (the same for the same seed), which no
// encoding can shrink.
std::string randomPackage(size_t bytes, std::uint64_t seed);
long msBetween(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to);

// The e2e agent that downloads first or not, with the two release keys or none.
std::string e2eAgent(bool downloadFirst, bool signedReleases);

// What a whole update prints after the identity, in the agent's order, for the
// executable in the device directory; and the commands it runs through sudo.
std::vector<std::string> wholeUpdateLines(bool downloadFirst);
inline const std::vector<std::string> kWholeUpdateCommands = {
    "systemctl stop carstart.service",
    "systemctl restart carstart.service",
    "reboot",
};

class E2eTest : public ::testing::Test {
 protected:
  E2eTest();

  // Paths inside the test agent's device directory.
  std::string device(std::string_view name) const;
  // Lays out the device: identity, installed version (none when nullptr) and executable.
  void installDevice(const char* version, const char* executable);

  std::unique_ptr<AgentProcess> startAgent();
  // The minisign signature of content by the e2e release key `first` (a key
  // both signed agents have), with the trusted comment given.
  std::string releaseSignature(const std::string& content, const std::string& comment);

  // Reads the agent's output until the server has had `count` queries, or until
  // the deadline or the agent's end. True when they came.
  bool waitForQueries(AgentProcess& agent, int count,
                      std::chrono::steady_clock::time_point deadline);

  TempDir scratch_;
  FakeSudo sudo_;
  E2eUpdateServer server_;
  // The agent startAgent() runs: the default order, or OTA_E2E_DOWNLOAD_FIRST_AGENT
  // (the same server, device and waits, downloading before the stop).
  std::string agentBinary_ = OTA_E2E_AGENT;
};

}  // namespace ota::testing
