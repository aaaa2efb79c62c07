/*
 * Parses minisign's public key and signature texts into fixed-size byte arrays. Both parsers cut
 * the text with takeLine, decode the base64 lines, check the decoded length and only then copy the
 * fields out by offset. Input that does not fit is refused with EINVAL. Only the form is checked:
 * no signature is verified against a key here.
 */
#include "store/minisign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "hex.h"
#include "store/base64.h"

namespace ota {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space belongs to the prefix, so the comment kept starts right after it.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The next line of text, without its LF or CRLF; removed from text.
std::string_view takeLine(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Without an LF the whole rest is removed: npos + 1 would wrap to 0, remove nothing and keep the
  // loop in parseMinisignKeys from ending.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Reads N bytes unchecked, so the caller must have made sure that bytes holds them.
template <size_t N>
void copyInto(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

// "Ed" and a key, from its base64 line.
std::optional<MinisignKey> keyOfLine(std::string_view line) {
  std::optional<std::string> bytes = decodeBase64(line);
  // 42 bytes: 2 of "Ed", 8 of key id, 32 of key.
  if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed")) return std::nullopt;
  MinisignKey key;
  copyInto(key.id, std::string_view(*bytes).substr(2, 8));
  copyInto(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

}  // namespace

// Goes from the last byte to the first: 01 02 03 04 05 06 07 08 gives 0807060504030201.
std::string keyIdText(const MinisignKeyId& id) {
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) appendHexByte(text, *byte);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  return text;
}

Result<std::vector<MinisignKey>> parseMinisignKeys(std::string_view text) {
  std::vector<MinisignKey> keys;
  for (size_t number = 1; !text.empty(); ++number) {
    const std::string_view line = takeLine(text);
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    std::optional<MinisignKey> key = keyOfLine(line);
    if (!key) return fail(where + "not a minisign public key", EINVAL);
    for (const MinisignKey& earlier : keys) {
      if (earlier.id == key->id)
        return fail(where + "key id " + keyIdText(key->id) + " twice", EINVAL);
    }
    keys.push_back(*key);
  }
  if (keys.empty()) return fail("no public key", EINVAL);
  return keys;
}

Result<MinisignSignature> parseMinisignSignature(std::string_view text) {
  auto refused = [] { return fail("not a minisign signature", EINVAL); };
  if (text.size() > kMaxSignatureTextSize) return refused();
  const std::string_view untrusted = takeLine(text);
  const std::string_view signatureLine = takeLine(text);
  const std::string_view trusted = takeLine(text);
  const std::string_view globalLine = takeLine(text);
  // The fourth line took its own line end with it, so whatever is left, even an empty fifth line,
  // is refused. Missing lines come out empty and fail the checks.
  if (!text.empty() || !untrusted.starts_with(kUntrustedPrefix) ||
      !trusted.starts_with(kTrustedPrefix)) {
    return refused();
  }
  std::optional<std::string> signature = decodeBase64(signatureLine);
  std::optional<std::string> global = decodeBase64(globalLine);
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature; the global signature is the bare 64.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) return refused();
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return refused();

  MinisignSignature parsed;
  parsed.hashed = algorithm == "ED";
  copyInto(parsed.keyId, std::string_view(*signature).substr(2, 8));
  copyInto(parsed.signature, std::string_view(*signature).substr(10, 64));
  parsed.trustedComment = trusted.substr(kTrustedPrefix.size());
  copyInto(parsed.globalSignature, *global);
  return parsed;
}

}  // namespace ota
