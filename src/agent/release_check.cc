#include "agent/release_check.h"

#include <string>

namespace ota {

ReleaseTrust ReleaseCheck::trust(std::string_view signature, std::string_view version) const {
  if (!signedReleases()) return ReleaseTrust();
  return ReleaseTrust(keys_.checkAnswer(signature, version));
}

ReleaseTrust ReleaseCheck::answerTrust(const AnswerData& answer) const {
  ReleaseTrust checked = trust(answer.Signature, answer.Version);
  if (const Error* refusal = checked.refusal()) {
    console_.write("服务器应答中的签名无效，跳过更新: " + refusal->message + "\n");
  }
  return checked;
}

bool ReleaseCheck::downloadHolds(const ReleaseTrust& trust, const DownloadedFile& download) const {
  if (!signedReleases()) return true;
  const SignedRelease* release = trust.release();
  Status holds =
      release ? Status{} : fail(trust.refusal() ? trust.refusal()->message : "no signature");
  if (holds && !download.blake2b) holds = fail("no BLAKE2b digest of the download");
  if (holds && !*download.blake2b) holds = std::unexpected(download.blake2b->error());
  if (holds) holds = checkSignedFile(*release, **download.blake2b);
  if (!holds) {
    console_.write("签名检验失败: " + holds.error().message + "\n");
    return false;
  }
  console_.write("签名检验通过，密钥 " + keyIdText(release->key.id) + "\n");
  return true;
}

bool ReleaseCheck::fileSigned(DeviceFile file, const ReleaseTrust& trust) const {
  if (!signedReleases()) return true;
  const SignedRelease* release = trust.release();
  if (release == nullptr) return false;
  Result<std::string> digest = device_.calculateFileBlake2b(file);
  return digest && checkSignedFile(*release, *digest);
}

}  // namespace ota
