// The HTTPS agent (ota-agent-e2e-https) end to end: it posts to
// https://127.0.0.1:OTA_E2E_HTTPS_PORT and trusts only the e2e test authority,
// built in when the build tree was configured. Its update server presents a
// certificate issued from that authority while the test runs. The plain server
// of E2eTest stays on its own port, for plain mirrors and downgrades.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/test_authority.h"

namespace ota::testing {

// The HTTPS agent's bounds on network waits (real time).
inline constexpr std::chrono::milliseconds kHttpsQueryBound{OTA_E2E_HTTPS_QUERY_TIMEOUT_MS};
inline constexpr std::chrono::milliseconds kHttpsStallBound{OTA_E2E_HTTPS_STALL_MS};

inline const std::string kHttpsQueryUrl =
    "https://127.0.0.1:" + std::to_string(OTA_E2E_HTTPS_PORT) + "/api/v1/ota/latestVersion";

class HttpsE2eTest : public E2eTest {
 protected:
  HttpsE2eTest();

  // A certificate from the agent's authority for 127.0.0.1 and the names given.
  TlsIdentity trustedIdentity(std::vector<std::string> dnsNames = {}) const;
  // Starts the HTTPS update server with identity, in place of the one before.
  E2eUpdateServer& serveHttps(const TlsIdentity& identity);

  std::unique_ptr<AgentProcess> startHttpsAgent(const std::vector<std::string>& env = {});

  TestAuthority authority_;
  std::unique_ptr<E2eUpdateServer> https_;
};

}  // namespace ota::testing
