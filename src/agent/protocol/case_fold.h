// Caseless matching of texts against lower-case ASCII names (JSON keys, media
// types).
#pragma once

#include <string>
#include <string_view>

namespace ota {

// The text with every character that folds onto an ASCII letter written as that
// lower-case letter: A-Z, and under Unicode simple case folding also U+017F
// (long s, folds to s) and U+212A (Kelvin sign, folds to k). No other non-ASCII
// character folds onto ASCII; every other byte is kept as it is.
std::string foldToAsciiLower(std::string_view text);

}  // namespace ota
