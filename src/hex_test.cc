/*
 * Checks hex output against fixed strings, and digit parsing against expectations worked out for
 * all 256 byte values.
 */
#include "hex.h"

#include <gtest/gtest.h>

#include <string>

namespace ota {
namespace {

TEST(Hex, WritesEveryByteAsTwoLowerCaseDigits) {
  const unsigned char bytes[] = {0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hexText(bytes, sizeof bytes), "00090a7f80abff");
  EXPECT_EQ(hexText(bytes, 0), "");
  std::string out = "\\x";
  appendHexByte(out, 0x1b);
  EXPECT_EQ(out, "\\x1b");
}

TEST(Hex, ReadsDigitsOfEitherCaseOrOnlyLowerCase) {
  const std::string digits = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    // Where char is signed, values from 128 up turn negative here; both parsers must still answer
    // -1.
    const char byte = static_cast<char>(c);
    const std::size_t lower = digits.find(byte);
    const std::size_t upper =
        c >= 'A' && c <= 'F' ? static_cast<std::size_t>(c - 'A' + 10) : std::string::npos;
    const int expectedLower = lower == std::string::npos ? -1 : static_cast<int>(lower);
    // For 'B' the lower-case search finds nothing, so lowerHexValue must give -1 and hexValue 11.
    const int expectedAny = upper == std::string::npos ? expectedLower : static_cast<int>(upper);
    EXPECT_EQ(lowerHexValue(byte), expectedLower);
    EXPECT_EQ(hexValue(byte), expectedAny);
  }
}

}  // namespace
}  // namespace ota
