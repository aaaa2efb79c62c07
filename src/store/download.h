// Downloading a package into a file.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "http/http_client.h"

namespace ota {

// GETs url on a fresh client of its own and streams the body into filePath
// (parent directory created 0755, file created 0666 or truncated), whatever its
// size or encoding; redirects may lead from https to plain http. A status
// other than 200 leaves the body in the file and fails with
// "下载文件失败，状态码: %d".
Status downloadFile(std::string_view url, const std::string& filePath, const RequestLimits& limits);

}  // namespace ota
