// Standard base64 (RFC 4648, with its padding), as minisign writes its keys and
// signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ota {

// The bytes text stands for; std::nullopt for anything but strict base64 (a
// length that is not a multiple of 4, a byte outside the alphabet, padding
// anywhere but at the end, or padding bits that are not zero).
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace ota
