/*
 * Ties an answer, a downloaded file or a file on the device to a release signed by one of the
 * built-in keys. Each check first has the keys verify the signature text for the version, and the
 * two file checks then hold a BLAKE2b digest against the release that this yields. The first two
 * print their outcome, while the last only returns it.
 */
#include "agent/release_check.h"

#include <string>

namespace ota {

bool ReleaseCheck::answerHolds(const AnswerData& answer) const {
  if (!signedReleases()) return true;
  Result<SignedRelease> release = keys_.checkAnswer(answer.Signature, answer.Version);
  if (release) return true;
  console_.write("服务器应答中的签名无效，跳过更新: " + release.error().message + "\n");
  return false;
}

bool ReleaseCheck::downloadHolds(const AnswerData& answer, const DownloadedFile& download) const {
  if (!signedReleases()) return true;
  Result<SignedRelease> release = keys_.checkAnswer(answer.Signature, answer.Version);
  // Each step below runs only while the ones before it held. The first failure is thus the one
  // printed, and release and the digest are read only once they are known to be there.
  Status holds = release ? Status{} : Status(std::unexpected(release.error()));
  if (holds && !download.blake2b) holds = fail("no BLAKE2b digest of the download");
  // The digest has two layers: it may not have been computed at all, or computing it may have
  // failed with an error of its own.
  if (holds && !*download.blake2b) holds = std::unexpected(download.blake2b->error());
  if (holds) holds = checkSignedFile(*release, **download.blake2b);
  if (!holds) {
    console_.write("签名检验失败: " + holds.error().message + "\n");
    return false;
  }
  console_.write("签名检验通过，密钥 " + keyIdText(release->key.id) + "\n");
  return true;
}

bool ReleaseCheck::fileSigned(DeviceFile file, std::string_view signature,
                              std::string_view version) const {
  if (!signedReleases()) return true;
  Result<SignedRelease> release = keys_.checkAnswer(signature, version);
  // Leaving here spares reading and hashing the file when the signature already fails.
  if (!release) return false;
  Result<std::string> digest = device_.calculateFileBlake2b(file);
  return digest && checkSignedFile(*release, *digest);
}

}  // namespace ota
