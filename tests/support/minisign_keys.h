// Release keys and signatures made with the real minisign while the tests run,
// so that no secret key is kept in the repository.
//
//   ota::testing::MinisignKeyPair key(dir / "first");
//   std::string signature = key.sign(dir / "main", "ota-agent release 1.1");
#pragma once

#include <string>

namespace ota::testing {

// text with every line end written CRLF.
std::string withCrlf(const std::string& text);

class MinisignKeyPair {
 public:
  // A new pair without a password, at <stem>.pub and <stem>.key.
  explicit MinisignKeyPair(const std::string& stem);
  // The pair already at <stem>.pub and <stem>.key (the e2e keys of the build).
  static MinisignKeyPair existing(const std::string& stem);

  const std::string& publicKeyPath() const { return publicKeyPath_; }
  // The whole .pub file, comment line and key line.
  std::string publicKeyText() const;
  // The key id as minisign names it, 16 upper-case hexadecimal digits.
  std::string keyId() const;

  // The text of the .minisig file `minisign -S` writes for file, with the
  // trusted comment given; legacy: the unhashed kind (-l).
  std::string sign(const std::string& file, const std::string& trustedComment,
                   bool legacy = false) const;

 private:
  MinisignKeyPair() = default;
  std::string publicKeyPath_;
  std::string secretKeyPath_;
};

}  // namespace ota::testing
