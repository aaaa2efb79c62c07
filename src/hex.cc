/*
 * Turns bytes into hex digits through a table, and digits into values by their distance from '0',
 * 'a' or 'A'.
 */
#include "hex.h"

namespace ota {

void appendHexByte(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // High half first: 0x1b gives '1', then 'b'.
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

std::string hexText(const unsigned char* bytes, std::size_t size) {
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) appendHexByte(text, bytes[i]);
  return text;
}

int hexValue(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lowerHexValue(c);
}

int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace ota
