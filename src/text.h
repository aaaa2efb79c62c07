// Plain ASCII text helpers: case and white space as protocols define them,
// whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace ota {

// The white space of the C locale's isspace.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// text with A-Z as a-z; every other byte as it is.
std::string lowerCase(std::string_view text);

// Equal but for the case of ASCII letters.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

// text without the bytes of set at its start, at its end, or at both.
std::string_view trimStart(std::string_view text, std::string_view set);
std::string_view trimEnd(std::string_view text, std::string_view set);
std::string_view trim(std::string_view text, std::string_view set);

}  // namespace ota
