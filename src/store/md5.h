// The MD5 digest of a file, as 32 lower-case hexadecimal characters.
#pragma once

#include <string>

#include "error.h"

namespace ota {

Result<std::string> calculateFileMD5(const std::string& filePath);

}  // namespace ota
