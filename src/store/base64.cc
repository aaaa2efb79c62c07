/*
 * Decodes padded base64 into raw bytes, refusing the whole text at the first breach instead of
 * returning a part. The length and padding are settled first, then the digits run through a bit
 * buffer that gives up a byte whenever it holds eight bits.
 */
#include "store/base64.h"

#include <cstdint>

namespace ota {

namespace {

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string_view digits = text.substr(0, text.size() - padding);
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : digits) {
    const int value = valueOf(c);
    if (value < 0) return std::nullopt;
    // Bits already written out are shifted off the top of the unsigned word; at most 6 unread ones
    // wait here, so nothing pending is lost.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  // One digit alone cannot end a group, and the bits below the last byte are zero.
  if (digits.size() % 4 == 1 || (bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace ota
