// Property checks shared by the fuzz targets: a violated property prints what
// failed and aborts, which libFuzzer reports as a crash and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ota::fuzz {

[[noreturn]] inline void reportViolation(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void require(bool holds, std::string_view property) {
  if (!holds) reportViolation(property, {});
}

// describe() gives the detail for the report; it runs only on a violation.
template <typename Describe>
void require(bool holds, std::string_view property, Describe&& describe) {
  if (!holds) reportViolation(property, describe());
}

// The text with every byte outside printable ASCII written as \xHH, for reports.
inline std::string printable(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace ota::fuzz
