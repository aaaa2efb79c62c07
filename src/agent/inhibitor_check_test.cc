#include "agent/inhibitor_check.h"

#include <gtest/gtest.h>

#include <string>

namespace ota {
namespace {

// A who or a why of any length or byte content becomes at most 200 bytes of
// one line: escaped as versions are, cut before an escape or a character that
// would not fit whole.
TEST(HolderText, IsEscapedAndCutToOneShortLine) {
  const std::string a199(199, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "carstart", "carstart"},
      {"control bytes and a backslash", "a\nb\r\x1b[31m\\\x7f", "a\\x0ab\\x0d\\x1b[31m\\\\\\x7f"},
      {"UTF-8 kept", "行驶中", "行驶中"},
      {"long", std::string(100'000, 'w'), std::string(200, 'w')},
      {"an escape that would not fit", a199 + "\n", a199},
      {"a backslash that would not fit", a199 + "\\", a199},
      {"a character that would not fit", std::string(198, 'a') + "设", std::string(198, 'a')},
      {"a character that fits", std::string(197, 'a') + "设x", std::string(197, 'a') + "设"},
      {"bytes that are no UTF-8", "\xff\xfe\x80", "\xff\xfe\x80"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = holderText({.who = c.text, .why = c.text});
    EXPECT_EQ(shown, c.shown + ": " + c.shown);
    EXPECT_EQ(shown.find_first_of("\n\r"), std::string::npos);
    EXPECT_LE(shown.size(), 2 * 200 + 2);
  }
}

}  // namespace
}  // namespace ota
