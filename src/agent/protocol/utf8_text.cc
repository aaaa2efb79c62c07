/*
 * Measures and writes UTF-8 one code point at a time. Measuring takes the length and the second
 * byte's range from the lead byte, then holds each following byte against the end of the text and
 * its range. Writing picks the length from the size of the code point.
 */
#include "agent/protocol/utf8_text.h"

namespace ota {
namespace {

bool inRange(std::string_view text, std::size_t pos, unsigned char low, unsigned char high) {
  if (pos >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[pos]);
  return byte >= low && byte <= high;
}

}  // namespace

// pos must be below text.size(), because the lead byte is read without a check.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return 1;
  // The allowed range of the second byte depends on the lead byte; it is what
  // rules out overlong forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  std::size_t length = 0;
  // C0 and C1 are left out because they could only start overlong forms of code points below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 A0 80 is U+0800, the first code point that needs three bytes.
    if (lead == 0xE0) low = 0xA0;
    // ED 9F BF is U+D7FF, the last code point before the surrogates.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (!inRange(text, pos + 1, low, high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!inRange(text, pos + i, 0x80, 0xBF)) return 0;
  }
  return length;
}

void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    // The top 4 bits go into the lead byte and 6 into each of the others: U+20AC splits into 02,
    // 02 and 2C and gives E2 82 AC.
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace ota
