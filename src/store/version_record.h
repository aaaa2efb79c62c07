// The installed version record: one file whose whole content is the version text.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ota {

// A missing record reads as the empty version, with no failure.
Result<std::string> readVersionFromConf(const std::string& confPath);

// Writes version as the whole content (0644 when created). The directory is not created.
Status writeVersionToConf(const std::string& confPath, std::string_view version);

}  // namespace ota
