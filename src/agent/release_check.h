// The checks of a release's signature, in a build with release keys: of the
// answer before anything is touched, of the download right after its MD5, and
// of a file on the device wherever its MD5 alone would be trusted (the
// update's shortcut, the start-up repair). The signature is parsed and checked
// once, into a ReleaseTrust that the checks of a file take, so that none of
// them reads it another way. A release whose signed epoch is below the
// device's floor is refused like one whose signature does not hold, and the
// floor follows the epoch of each release the device commits
// (store/release_epoch.h). Without release keys every check holds at once:
// nothing is read, computed, written or printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/device.h"
#include "agent/protocol/records.h"
#include "console.h"
#include "error.h"
#include "store/download.h"
#include "store/release_keys.h"

namespace ota {

// A release's signature as checked for its version: the answer's, or the one
// an update record kept.
class ReleaseTrust {
 public:
  // In a build without release keys: any file is trusted.
  ReleaseTrust() = default;
  // In a build with them: the signed release, or why its signature does not
  // hold (then no file is trusted).
  explicit ReleaseTrust(Result<SignedRelease> checked) : checked_(std::move(checked)) {}

  // Whether the signature holds, or none is asked for.
  bool holds() const { return !checked_ || checked_->has_value(); }
  // The release it vouches for; nullptr without keys or when it does not hold.
  const SignedRelease* release() const { return checked_ && *checked_ ? &**checked_ : nullptr; }
  // Why the signature does not hold; nullptr when it does.
  const Error* refusal() const { return checked_ && !*checked_ ? &checked_->error() : nullptr; }

 private:
  std::optional<Result<SignedRelease>> checked_;
};

class ReleaseCheck {
 public:
  ReleaseCheck(ReleaseKeys keys, DeviceDirectory& device, Console& console)
      : keys_(std::move(keys)), device_(device), console_(console) {}

  bool signedReleases() const { return !keys_.empty(); }

  // The signature text checked for version; prints nothing.
  ReleaseTrust trust(std::string_view signature, std::string_view version) const;
  // The answer's signature checked for its version, and its epoch against the
  // floor; prints "服务器应答中的签名无效，跳过更新: <why>" when either does not
  // hold ("epoch <n> below this device's <m>"). A floor that cannot be read
  // prints "读取发布纪元失败: <why>" and counts as 0.
  ReleaseTrust answerTrust(const AnswerData& answer) const;
  // Whether the download is the file the trusted signature signs; prints
  // "签名检验通过，密钥 <KEYID>" or "签名检验失败: <why>".
  bool downloadHolds(const ReleaseTrust& trust, const DownloadedFile& download) const;
  // Whether file is the one the trusted signature signs; prints nothing.
  bool fileSigned(DeviceFile file, const ReleaseTrust& trust) const;
  // The trusted release is committed, its version recorded: the floor is
  // raised to its epoch when that is higher, or when the floor cannot be read.
  // Returns whether the floor is the release's or above; prints
  // "写入发布纪元失败: <why>" when it could not be written.
  bool raiseFloor(const ReleaseTrust& trust) const;

 private:
  // The floor for an answer's check: 0 when it cannot be read, with its line.
  std::uint32_t readFloor() const;

  ReleaseKeys keys_;
  DeviceDirectory& device_;
  Console& console_;
};

}  // namespace ota
