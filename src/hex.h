// Bytes as hexadecimal digits and back: lower case out, as digests and escapes
// are written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ota {

// Appends the two lower-case digits of byte ("0a" for 10).
void appendHexByte(std::string& out, unsigned char byte);

// Every byte as two lower-case digits.
std::string hexText(const unsigned char* bytes, std::size_t size);

// The value of a digit of either case (0-9, a-f, A-F); -1 for any other byte.
int hexValue(char c);
// The value of a lower-case digit (0-9, a-f); -1 for any other byte.
int lowerHexValue(char c);

}  // namespace ota
