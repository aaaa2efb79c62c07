// The keys a release must be signed with, built into the agent, and the checks
// of a release's minisign signature against them. A release is accepted when
// its signature is of the hashed kind, made with one of the keys, and its
// trusted comment, signed by that key, reads "ota-agent release <version>" or
// "ota-agent release <version> epoch <n>" (store/release_epoch.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store/minisign.h"

namespace ota {

// What a signature that holds for the answered release vouches for, read once:
// the key that made it, its signature of the file (which checkSignedFile
// checks) and the release's epoch.
struct SignedRelease {
  MinisignKey key;
  // Over the BLAKE2b-512 digest of the file.
  std::array<unsigned char, 64> fileSignature;
  std::uint32_t epoch = 0;
};

class ReleaseKeys {
 public:
  // None: releases are not signed.
  ReleaseKeys() = default;
  explicit ReleaseKeys(std::vector<MinisignKey> keys) : keys_(std::move(keys)) {}

  // The keys of a text as minisign -G writes it (parseMinisignKeys); an empty
  // text gives none.
  static Result<ReleaseKeys> fromText(std::string_view text);

  bool empty() const { return keys_.empty(); }

  // The answer's signature text for the answered version. Fails with why it
  // does not hold: "no signature", "not a minisign signature", "legacy
  // unhashed signature", "unknown key <id>", "trusted comment not signed by
  // its key", "signed for \"<comment>\"".
  Result<SignedRelease> checkAnswer(std::string_view signatureText, std::string_view version) const;

 private:
  std::vector<MinisignKey> keys_;
};

// Whether the file whose BLAKE2b-512 digest is blake2b (hexadecimal text) is
// the one the release's signature signs; fails with "package not signed by key
// <id>" when it is not.
Status checkSignedFile(const SignedRelease& release, std::string_view blake2b);

}  // namespace ota
