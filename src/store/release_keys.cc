/*
 * Checks a release in two steps. checkAnswer works on the signature text alone: it finds the key,
 * verifies the trusted comment and takes the epoch from it. The SignedRelease it returns carries
 * the key and file signature to checkSignedFile, which needs the file's digest. Both steps verify
 * through ed25519Verifies.
 */
#include "store/release_keys.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "hex.h"
#include "store/release_epoch.h"
#include "store/update_record.h"

namespace ota {

namespace {

// Only a return of 1 from OpenSSL means the signature holds.
bool ed25519Verifies(const MinisignKey& key, const unsigned char* signature,
                     std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!publicKey || !context) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the message in one
  // EVP_DigestVerify call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) {
    return false;
  }
  // An Ed25519 signature is 64 bytes, so the pointer passed in must reach that many.
  return EVP_DigestVerify(context.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The view borrows the array's bytes, so the array must outlive it.
std::string_view bytesOf(const auto& array) {
  return std::string_view(reinterpret_cast<const char*>(array.data()), array.size());
}

}  // namespace

Result<ReleaseKeys> ReleaseKeys::fromText(std::string_view text) {
  if (text.empty()) return ReleaseKeys();
  Result<std::vector<MinisignKey>> keys = parseMinisignKeys(text);
  if (!keys) return std::unexpected(keys.error());
  return ReleaseKeys(std::move(*keys));
}

Result<SignedRelease> ReleaseKeys::checkAnswer(std::string_view signatureText,
                                               std::string_view version) const {
  if (signatureText.empty()) return fail("no signature", EINVAL);
  Result<MinisignSignature> signature = parseMinisignSignature(signatureText);
  if (!signature) return std::unexpected(signature.error());
  // The legacy kind signs the whole file, which would have to be held in memory.
  if (!signature->hashed) return fail("legacy unhashed signature", EINVAL);
  auto key = std::find_if(keys_.begin(), keys_.end(),
                          [&](const MinisignKey& known) { return known.id == signature->keyId; });
  if (key == keys_.end()) return fail("unknown key " + keyIdText(signature->keyId), EINVAL);
  // The global signature covers the file signature's bytes followed by the comment, which ties the
  // comment to this one file signature.
  const std::string signed_ =
      std::string(bytesOf(signature->signature)) + signature->trustedComment;
  // Comes before the comment is read for version and epoch, so neither is taken from text the key
  // did not sign.
  if (!ed25519Verifies(*key, signature->globalSignature.data(), signed_)) {
    return fail("trusted comment not signed by its key", EINVAL);
  }
  std::optional<std::uint32_t> epoch = releaseEpochOfComment(signature->trustedComment, version);
  if (!epoch) {
    // Escaped so that control bytes in the comment cannot break the message's line.
    return fail("signed for \"" + escapeForLine(signature->trustedComment) + "\"", EINVAL);
  }
  return SignedRelease{.key = *key, .fileSignature = signature->signature, .epoch = *epoch};
}

Status checkSignedFile(const SignedRelease& release, std::string_view blake2b) {
  std::string digest;
  for (size_t i = 0; i + 1 < blake2b.size(); i += 2) {
    // Two hex digits make one byte: "5d" gives 5 * 16 + 13 = 93.
    digest += static_cast<char>(hexValue(blake2b[i]) * 16 + hexValue(blake2b[i + 1]));
  }
  // A 64-byte digest is 128 hex digits. The length is tested first, so a shorter, longer or empty
  // text fails without a signature check, including an odd one whose last digit the loop left out.
  if (blake2b.size() != 128 ||
      !ed25519Verifies(release.key, release.fileSignature.data(), digest)) {
    return fail("package not signed by key " + keyIdText(release.key.id), EINVAL);
  }
  return {};
}

}  // namespace ota
