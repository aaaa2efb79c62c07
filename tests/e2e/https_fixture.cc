/*
 * Issues certificates from the test authority, keeps at most one HTTPS update server alive at a
 * time, and starts the agent against it.
 */
#include "e2e/https_fixture.h"

namespace ota::testing {

HttpsE2eTest::HttpsE2eTest() : authority_(OTA_E2E_AUTHORITY_CERT, OTA_E2E_AUTHORITY_KEY) {}

TlsIdentity HttpsE2eTest::trustedIdentity(std::vector<std::string> dnsNames) const {
  return authority_.issue({.dnsNames = std::move(dnsNames), .ipAddresses = {"127.0.0.1"}});
}

E2eUpdateServer& HttpsE2eTest::serveHttps(const TlsIdentity& identity) {
  https_.reset();  // frees the port first
  https_ = std::make_unique<E2eUpdateServer>(&identity);
  return *https_;
}

std::unique_ptr<AgentProcess> HttpsE2eTest::startHttpsAgent(const std::vector<std::string>& env) {
  // The path variable goes first, and the test's own settings, such as a proxy, follow it.
  std::vector<std::string> all{sudo_.pathVariable()};
  all.insert(all.end(), env.begin(), env.end());
  return std::make_unique<AgentProcess>(OTA_E2E_HTTPS_AGENT, all);
}

}  // namespace ota::testing
