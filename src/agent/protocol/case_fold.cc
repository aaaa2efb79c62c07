/*
 * Folds text byte by byte to lower-case ASCII, replacing two multi-byte characters by single
 * letters, so the result can be shorter than the input.
 */
#include "agent/protocol/case_fold.h"

namespace ota {

std::string foldToAsciiLower(std::string_view text) {
  constexpr std::string_view kLongS = "\xC5\xBF";           // U+017F
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
      // substr stops at the end of the text, so a sequence cut short there matches neither sign
      // and is copied unchanged.
      ++i;
    } else if (text.substr(i, kLongS.size()) == kLongS) {
      folded += 's';
      i += kLongS.size();
    } else if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      folded += 'k';
      i += kKelvinSign.size();
    } else {
      folded += c;
      ++i;
    }
  }
  return folded;
}

}  // namespace ota
