/*
 * Tries the helpers at the edges of their rules: bytes next to the letters, bytes beyond ASCII,
 * empty text and an embedded NUL.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace ota {
namespace {

TEST(Text, CaseOfAsciiLettersOnly) {
  // Bytes beyond ASCII (here UTF-8 for Ä) and signs are left as they are.
  EXPECT_EQ(lowerCase("Content-TYPE \xC3\x84@[`{"), "content-type \xC3\x84@[`{");
  EXPECT_TRUE(equalsIgnoringCase("Content-Range", "content-RANGE"));
  EXPECT_FALSE(equalsIgnoringCase("Content-Range", "Content-Rang"));
  // These differ only in bit 0x20 (0x84 and 0xA4), as do the signs below (0x40 and 0x60); folding
  // by that bit alone would make them equal.
  EXPECT_FALSE(equalsIgnoringCase("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(equalsIgnoringCase("@", "`"));
  EXPECT_TRUE(startsWithIgnoringCase("#HTTPONLY_host", "#HttpOnly_"));
  EXPECT_TRUE(startsWithIgnoringCase("abc", ""));
  EXPECT_FALSE(startsWithIgnoringCase("#Http", "#HttpOnly_"));
  EXPECT_FALSE(startsWithIgnoringCase("x#HttpOnly_", "#HttpOnly_"));
}

TEST(Text, TrimsOnlyTheBytesOfTheSetAtEachEnd) {
  struct Case {
    std::string_view text;
    std::string_view start, end, both;
  };
  // The last row states its length, 3, since a view of the bare literal would end at the NUL.
  const Case cases[] = {
      {" \ta b\r\n", "a b\r\n", " \ta b", "a b"},
      {"ab", "ab", "ab", "ab"},
      {" \r\n\t", "", "", ""},
      {"", "", "", ""},
      {"\va\f", "a\f", "\va", "a"},
      {std::string_view("\0 a", 3), std::string_view("\0 a", 3), std::string_view("\0 a", 3),
       std::string_view("\0 a", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimStart(c.text, kAsciiSpace), c.start);
    EXPECT_EQ(trimEnd(c.text, kAsciiSpace), c.end);
    EXPECT_EQ(trim(c.text, kAsciiSpace), c.both);
  }
  // The newline is not in this set, so it shields the tab and space before it.
  EXPECT_EQ(trim("\r\t a\t \n", " \t\r"), "a\t \n");
}

}  // namespace
}  // namespace ota
