/*
 * Comparisons fold both sides byte by byte through one function. Trimming only narrows the view,
 * so its result points into the caller's text and must not outlive it.
 */
#include "text.h"

#include <algorithm>

namespace ota {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(char a, char b) { return lowerAscii(a) == lowerAscii(b); }

}  // namespace

std::string lowerCase(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), lowerAscii);
  return lowered;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, sameIgnoringCase);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, sameIgnoringCase);
}

std::string_view trimStart(std::string_view text, std::string_view set) {
  const std::size_t first = text.find_first_not_of(set);
  // Without this case an empty text, or one wholly of set's bytes, would make substr throw on
  // npos.
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trimEnd(std::string_view text, std::string_view set) {
  const std::size_t last = text.find_last_not_of(set);
  // An index becomes a length: "a \n" gives last 0 and keeps 1 byte.
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view set) {
  return trimEnd(trimStart(text, set), set);
}

}  // namespace ota
