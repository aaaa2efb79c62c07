// The checks of a release's signature, in a build with release keys: of the
// answer before anything is touched, of the download right after its MD5, and
// of a file on the device wherever its MD5 alone would be trusted (the
// update's shortcut, the start-up repair). Without release keys every check
// holds at once: nothing is read, computed or printed.
#pragma once

#include <string_view>

#include "agent/device.h"
#include "agent/protocol/records.h"
#include "console.h"
#include "store/download.h"
#include "store/release_keys.h"

namespace ota {

class ReleaseCheck {
 public:
  ReleaseCheck(ReleaseKeys keys, DeviceDirectory& device, Console& console)
      : keys_(std::move(keys)), device_(device), console_(console) {}

  bool signedReleases() const { return !keys_.empty(); }

  // Whether the answer's signature holds for its version; prints
  // "服务器应答中的签名无效，跳过更新: <why>" when it does not.
  bool answerHolds(const AnswerData& answer) const;
  // Whether the download is the file the answer's signature signs; prints
  // "签名检验通过，密钥 <KEYID>" or "签名检验失败: <why>".
  bool downloadHolds(const AnswerData& answer, const DownloadedFile& download) const;
  // Whether file is the one signature signs for version; prints nothing.
  bool fileSigned(DeviceFile file, std::string_view signature, std::string_view version) const;

 private:
  ReleaseKeys keys_;
  DeviceDirectory& device_;
  Console& console_;
};

}  // namespace ota
