/*
 * Hashes a file with MD5 by handing its path to calculateFileDigest.
 */
#include "store/md5.h"

namespace ota {

Result<std::string> calculateFileMD5(const std::string& filePath) {
  return calculateFileDigest(filePath, DigestKind::kMd5);
}

}  // namespace ota
