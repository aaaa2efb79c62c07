// The signature file a release owner puts beside a release's package,
// "<release>/main.minisig", as `minisign -S` writes it. The server passes its
// text on in the answer; it never checks the signature itself (it holds no key).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ota_server {

// The longest signature file served; the agent takes no longer one.
inline constexpr std::size_t kMaxSignatureFileSize = 8 << 10;

// The text of the file at path; empty when there is none. Fails, naming the
// file, when it cannot be read, is over 8 KiB or is not laid out as a minisign
// signature: an untrusted comment line, the signature line, a trusted comment
// line, the global signature line (LF or CRLF).
std::expected<std::string, std::string> readSignatureFile(const std::string& path);

// The trusted comment of a signature file's text ("ota-agent release 1.1"),
// which the signature covers; empty when it has none.
std::string trustedCommentOf(std::string_view signature);

}  // namespace ota_server
