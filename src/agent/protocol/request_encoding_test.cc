/*
 * Checks the request encoder through a single table of identities and the exact body each must
 * give. The rows run from plain text through the escapes to broken UTF-8. The whole body is
 * compared, so an added space or line break would fail as well.
 */
#include "agent/protocol/request_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace ota {
namespace {

using namespace std::string_literals;

TEST(EncodeRequestBody, WritesTheIdentityAsOneCompactJsonString) {
  struct Case {
    const char* what;
    std::string identity;
    std::string body;
  };
  // The s suffix matters on the NUL row: made from a plain literal, the string would end at the
  // NUL and hold just "a". Raw literals show the expected escapes as they are sent, while the rows
  // that expect DEL or the largest code point need ordinary literals so that \x is read as a byte.
  const Case cases[] = {
      {"plain", "dev-42", R"({"device_id":"dev-42"})"},
      {"empty", "", R"({"device_id":""})"},
      {"trailing line break", "dev-1\n", R"({"device_id":"dev-1\n"})"},
      {"quote and backslash", "a\"b\\c", R"({"device_id":"a\"b\\c"})"},
      {"short escapes", "\b\f\n\r\t", R"({"device_id":"\b\f\n\r\t"})"},
      {"other control bytes", "\x01\x0b\x1f"s, R"({"device_id":"\u0001\u000b\u001f"})"},
      {"NUL", "a\0b"s, R"({"device_id":"a\u0000b"})"},
      {"DEL and slash stay", "\x7f/", "{\"device_id\":\"\x7f/\"}"},
      {"html characters", "<a&b>", R"({"device_id":"\u003ca\u0026b\u003e"})"},
      {"line and paragraph separators", "x\u2028y\u2029z", R"({"device_id":"x\u2028y\u2029z"})"},
      {"valid multi-byte text stays", "车-é-€-😀", R"({"device_id":"车-é-€-😀"})"},
      {"stray continuation byte", "a\x80z", R"({"device_id":"a\ufffdz"})"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", R"({"device_id":"\ufffd\ufffd\ufffd\ufffd"})"},
      {"overlong slash", "\xC0\xAF", R"({"device_id":"\ufffd\ufffd"})"},
      {"overlong three-byte form", "\xE0\x80\xAF", R"({"device_id":"\ufffd\ufffd\ufffd"})"},
      {"encoded surrogate", "\xED\xA0\x80", R"({"device_id":"\ufffd\ufffd\ufffd"})"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"({"device_id":"\ufffd\ufffd\ufffd\ufffd"})"},
      {"largest code point stays", "\xF4\x8F\xBF\xBF", "{\"device_id\":\"\xF4\x8F\xBF\xBF\"}"},
      {"truncated sequence before ASCII", "\xE4\xB8z", R"({"device_id":"\ufffd\ufffdz"})"},
      {"truncated sequence at the end", "a\xF0\x9F\x98", R"({"device_id":"a\ufffd\ufffd\ufffd"})"},
  };
  for (const Case& c : cases) {
    // The label is printed on a failure, since one loop runs every row under the same test name.
    EXPECT_EQ(encodeRequestBody(RequestBody{c.identity}), c.body) << c.what;
  }
}

}  // namespace
}  // namespace ota
