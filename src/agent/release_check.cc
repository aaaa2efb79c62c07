/*
 * Checks an answer's signature against the release keys, and then files against the release that
 * the signature vouches for. trust or answerTrust yields the ReleaseTrust that the other checks
 * take as input. The device stores a release epoch as a floor: answerTrust refuses a release below
 * it, and raiseFloor moves it up. Without signed releases the two file checks pass and look at
 * nothing.
 */
#include "agent/release_check.h"

#include <cstdint>
#include <string>

namespace ota {

ReleaseTrust ReleaseCheck::trust(std::string_view signature, std::string_view version) const {
  if (!signedReleases()) return ReleaseTrust();
  return ReleaseTrust(keys_.checkAnswer(signature, version));
}

ReleaseTrust ReleaseCheck::answerTrust(const AnswerData& answer) const {
  ReleaseTrust checked = trust(answer.Signature, answer.Version);
  if (const SignedRelease* release = checked.release()) {
    const std::uint32_t floor = readFloor();
    // An epoch equal to the floor passes: with a floor of 5, epoch 4 is refused and 5 is not.
    if (release->epoch < floor) {
      checked = ReleaseTrust(fail("epoch " + std::to_string(release->epoch) +
                                  " below this device's " + std::to_string(floor)));
    }
  }
  if (const Error* refusal = checked.refusal()) {
    console_.write("服务器应答中的签名无效，跳过更新: " + refusal->message + "\n");
  }
  return checked;
}

bool ReleaseCheck::downloadHolds(const ReleaseTrust& trust, const DownloadedFile& download) const {
  if (!signedReleases()) return true;
  const SignedRelease* release = trust.release();
  // Each step below runs only while holds is still good, so the first failure is the one reported
  // and release is not null where it is dereferenced.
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
  // Refused without a console line, unlike downloadHolds.
  if (release == nullptr) return false;
  Result<std::string> digest = device_.calculateFileBlake2b(file);
  return digest && checkSignedFile(*release, *digest);
}

bool ReleaseCheck::raiseFloor(const ReleaseTrust& trust) const {
  const SignedRelease* release = trust.release();
  if (release == nullptr) return true;
  // One that cannot be read is replaced, whatever it held.
  if (Result<std::uint32_t> floor = device_.readReleaseEpoch(); floor && *floor >= release->epoch) {
    // The floor is never lowered here: with 5 stored, a release of epoch 4 or 5 writes nothing and
    // still counts as success.
    return true;
  }
  if (Status written = device_.writeReleaseEpoch(release->epoch); !written) {
    console_.write("写入发布纪元失败: " + written.error().message + "\n");
    return false;
  }
  return true;
}

std::uint32_t ReleaseCheck::readFloor() const {
  Result<std::uint32_t> floor = device_.readReleaseEpoch();
  if (floor) return *floor;
  // A local party that can write the device directory could replace main as well.
  console_.write("读取发布纪元失败: " + floor.error().message + "\n");
  return 0;
}

}  // namespace ota
