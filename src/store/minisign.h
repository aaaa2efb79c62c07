// The texts of minisign: the public keys `minisign -G` writes and the
// signatures `minisign -S` writes (<file>.minisig).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace ota {

using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignKey {
  MinisignKeyId id;
  std::array<unsigned char, 32> key;  // Ed25519

  bool operator==(const MinisignKey&) const = default;
};

// The key id as minisign names it: 16 upper-case hexadecimal digits of the id
// read as one little-endian number.
std::string keyIdText(const MinisignKeyId& id);

// One or more public keys, each an optional "untrusted comment:" line followed
// by its base64 line; empty lines are passed over, LF or CRLF line ends. Fails
// with "line <n>: <reason>" for a line that is neither, a key id given twice,
// and with "no public key" for a text without one.
Result<std::vector<MinisignKey>> parseMinisignKeys(std::string_view text);

// The longest signature text taken (minisign's are well under 1 KiB).
inline constexpr std::size_t kMaxSignatureTextSize = 8 << 10;

struct MinisignSignature {
  // "ED": over the BLAKE2b-512 digest of the file; "Ed" (legacy): over the file.
  bool hashed = false;
  MinisignKeyId keyId;
  std::array<unsigned char, 64> signature;
  std::string trustedComment;  // after "trusted comment: "
  // Over signature followed by trustedComment.
  std::array<unsigned char, 64> globalSignature;
};

// The four lines of a signature file (untrusted comment, signature, trusted
// comment, global signature), LF or CRLF line ends, the last one's optional;
// at most kMaxSignatureTextSize bytes. Fails with "not a minisign signature".
Result<MinisignSignature> parseMinisignSignature(std::string_view text);

}  // namespace ota
