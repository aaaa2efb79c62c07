#include "store/version_record.h"

#include <cerrno>

#include "store/file_io.h"

namespace ota {

Result<std::string> readVersionFromConf(const std::string& confPath) {
  Result<std::string> content = readWholeFile(confPath);
  if (!content && content.error().code == ENOENT) return std::string();
  return content;
}

// The record is replaced by a rename, never rewritten in place: a power cut then
// leaves either the old version or the new one, not an empty or partial file.
Status writeVersionToConf(const std::string& confPath, std::string_view version) {
  return replaceWholeFile(confPath, version);
}

}  // namespace ota
