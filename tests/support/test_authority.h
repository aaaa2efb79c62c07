// Certificates for TLS tests, made while the tests run, so that nothing which
// expires is kept in the repository. An authority, made afresh or read from PEM
// files, issues server certificates for the names and the time span a test asks
// for (an expired one included).
//
//   ota::testing::TestAuthority authority;
//   ota::testing::TlsIdentity server = authority.issue({.ipAddresses = {"127.0.0.1"}});
//   ... serve with server.certificatePem / server.keyPem, trust authority.certificatePem() ...
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace ota::testing {

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string certificatePem;
  std::string keyPem;
};

struct CertificateRequest {
  std::vector<std::string> dnsNames{};
  std::vector<std::string> ipAddresses{};
  // The span it is valid for, relative to now.
  std::chrono::seconds validFrom{-std::chrono::hours(1)};
  std::chrono::seconds validUntil{std::chrono::hours(24)};
};

class TestAuthority {
 public:
  // A fresh authority, valid from an hour ago for a day.
  TestAuthority();
  // The authority in these PEM files (certificate and private key).
  TestAuthority(const std::string& certificatePath, const std::string& keyPath);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificatePem() const { return certificatePem_; }
  // The name under which a hashed certificate directory holds it ("1a2b3c4d.0").
  std::string hashedName() const;
  // A server certificate signed by this authority, with a key of its own.
  TlsIdentity issue(const CertificateRequest& request) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  std::string certificatePem_;
};

}  // namespace ota::testing
