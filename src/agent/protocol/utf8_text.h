// UTF-8 helpers shared by the JSON request encoder and the answer decoders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ota {

// Length of the well-formed UTF-8 sequence starting at text[pos], or 0 when the
// byte there does not start one (stray continuation byte, overlong form, encoded
// surrogate, code point above U+10FFFF, sequence cut short).
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void appendUtf8(std::string& out, char32_t codePoint);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace ota
