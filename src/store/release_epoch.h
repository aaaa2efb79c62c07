// The release epoch of a build with release keys: a number a release's signed
// comment may carry ("ota-agent release <version> epoch <n>"; none: 0), and
// the device's floor, the highest epoch of a release this device committed.
// A release below the floor is refused, so a server cannot bring back an older
// signed release once a later epoch has run here.
//
// The floor's file holds the number in decimal and a line break ("3\n"), so
// that cat shows it; one without the line break reads alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace ota {

// n written in decimal: digits only, no sign, no leading zero ("0" alone is
// one), at most 4294967295.
std::optional<std::uint32_t> parseReleaseEpoch(std::string_view text);

// The epoch a trusted comment gives a release of version: 0 for "ota-agent
// release <version>", n for "ota-agent release <version> epoch <n>";
// std::nullopt for any other comment (one that does not name the version).
std::optional<std::uint32_t> releaseEpochOfComment(std::string_view comment,
                                                   std::string_view version);

// The floor at path; 0 when there is no file. Fails with the system's reason
// when it cannot be read, "<path>: not a release epoch" when it holds none.
Result<std::uint32_t> readReleaseEpoch(const std::string& path);

// Writes epoch as the floor durably: a new file flushed and renamed over the
// old one, the directory flushed. The directory is not created.
Status writeReleaseEpoch(const std::string& path, std::uint32_t epoch);

}  // namespace ota
