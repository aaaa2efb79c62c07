/*
 * Reads a release's signature file and checks that it has the four-line layout of minisign,
 * without verifying any signature. readSignatureFile() returns the text unchanged, line endings
 * included, and an empty text marks an unsigned release. trustedCommentOf() works on such a text
 * and picks out the comment for display.
 */
#include "release_signature.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

namespace ota_server {

namespace {

// Base64 of exactly `length` characters, padding included.
bool isBase64Line(std::string_view line, std::size_t length) {
  if (line.size() != length) return false;
  // For a line of '=' alone the search gives npos, and adding 1 wraps to 0; the padding test then
  // refuses it. An '=' further inside counts as a digit and fails in the loop.
  std::size_t digits = line.find_last_not_of('=') + 1;
  if (line.size() - digits > 2) return false;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = line[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/')) {
      return false;
    }
  }
  return true;
}

bool looksLikeMinisignSignature(std::string_view text) {
  // Base64 writes 4 characters per 3 bytes begun, so the lines checked below have fixed lengths:
  // 74 bytes give 100 characters, 64 give 88.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A final line break adds no line, but a blank line after it would be a fifth and fail the
    // count.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  // The signature: 2 + 8 + 64 bytes; the global signature: 64 bytes.
  return lines.size() == 4 && lines[0].starts_with("untrusted comment:") &&
         isBase64Line(lines[1], 100) && lines[2].starts_with("trusted comment: ") &&
         isBase64Line(lines[3], 88);
}

}  // namespace

std::string trustedCommentOf(std::string_view signature) {
  // The leading line break keeps the label from matching inside "untrusted comment: " on the first
  // line.
  constexpr std::string_view kLabel = "\ntrusted comment: ";
  const std::size_t start = signature.find(kLabel);
  if (start == std::string_view::npos) return {};
  std::string_view comment = signature.substr(start + kLabel.size());
  comment = comment.substr(0, comment.find('\n'));
  if (comment.ends_with('\r')) comment.remove_suffix(1);
  return std::string(comment);
}

std::expected<std::string, std::string> readSignatureFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::string();
  std::ifstream in(path, std::ios::binary);
  // The type is checked as well because opening a directory for reading can succeed.
  if (!std::filesystem::is_regular_file(path, ec) || !in.is_open()) {
    return std::unexpected(path + " cannot be read as a signature file");
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(path + " cannot be read");
  // Exactly 8192 bytes still pass.
  if (text.size() > kMaxSignatureFileSize) {
    return std::unexpected(path + " is over 8 KiB: not a minisign signature");
  }
  if (!looksLikeMinisignSignature(text)) {
    return std::unexpected(path + " is not a minisign signature (minisign -S writes one)");
  }
  return text;
}

}  // namespace ota_server
