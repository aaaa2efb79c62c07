// Fuzzes the minisign texts a signed build reads: the signature from an answer
// (and from the update record) and the public keys built in; and the release
// epoch of a trusted comment.
//
// Input: any bytes, read as a signature text, as a key file, as a trusted
// comment for version 1.1 and as an epoch number.
//
// Beyond "no crash": a signature is taken only when it is at most 8 KiB, and
// then its CRLF form is taken alike (while it still fits); the keys read have
// distinct ids; checking the input as an answer's signature against the keys
// read from it never accepts what the parser refused, and fails with one of
// the documented reasons. A comment is taken only in its two forms,
// "ota-agent release 1.1" (epoch 0) and "ota-agent release 1.1 epoch <n>" with
// n as the agent writes numbers (so an epoch reads one way only), and the
// second form of any number the first four bytes make is taken with that
// number.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "store/minisign.h"
#include "store/release_epoch.h"
#include "store/release_keys.h"

namespace {

void violated(const char* property) {
  std::fprintf(stderr, "property violated: %s\n", property);
  std::abort();
}

void checkEpochs(std::string_view text) {
  constexpr std::string_view kRelease = "ota-agent release 1.1";
  std::optional<std::uint32_t> number = ota::parseReleaseEpoch(text);
  if (number && std::to_string(*number) != text) violated("an epoch number reads two ways");

  std::optional<std::uint32_t> epoch = ota::releaseEpochOfComment(text, "1.1");
  if (epoch) {
    const std::string canonical = std::string(kRelease) + " epoch " + std::to_string(*epoch);
    if (text != kRelease && text != canonical) violated("a comment of another form was taken");
    if (text == kRelease && *epoch != 0) violated("a comment without an epoch is not epoch 0");
  }

  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i) {
    n = n << 8 | static_cast<unsigned char>(text[i]);
  }
  const std::string named = std::string(kRelease) + " epoch " + std::to_string(n);
  if (ota::releaseEpochOfComment(named, "1.1") != n) violated("an epoch comment was not taken");
}

bool knownReason(const std::string& why) {
  for (std::string_view prefix :
       {"no signature", "not a minisign signature", "legacy unhashed signature", "unknown key ",
        "trusted comment not signed by its key", "signed for \""}) {
    if (why.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  ota::Result<ota::MinisignSignature> signature = ota::parseMinisignSignature(text);
  if (signature) {
    if (text.size() > ota::kMaxSignatureTextSize) violated("a signature over 8 KiB was taken");
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (crlf.size() <= ota::kMaxSignatureTextSize && text.find('\r') == std::string_view::npos) {
      ota::Result<ota::MinisignSignature> again = ota::parseMinisignSignature(crlf);
      if (!again || again->trustedComment != signature->trustedComment ||
          again->keyId != signature->keyId || again->hashed != signature->hashed) {
        violated("the CRLF form of a signature reads differently");
      }
    }
  }

  ota::Result<std::vector<ota::MinisignKey>> keys = ota::parseMinisignKeys(text);
  if (keys) {
    for (std::size_t i = 0; i < keys->size(); ++i) {
      for (std::size_t j = i + 1; j < keys->size(); ++j) {
        if ((*keys)[i].id == (*keys)[j].id) violated("a key id was taken twice");
      }
    }
  }

  const ota::ReleaseKeys releaseKeys(keys ? *keys : std::vector<ota::MinisignKey>{});
  ota::Result<ota::SignedRelease> checked = releaseKeys.checkAnswer(text, "1.1");
  if (checked && !signature) violated("a signature the parser refused was accepted");
  if (!checked && !knownReason(checked.error().message)) violated("an undocumented reason");

  checkEpochs(text);
  return 0;
}
