// The request and answer records of the version query.
#pragma once

#include <cstdint>
#include <string>

namespace ota {

struct RequestBody {
  std::string DeviceID;  // JSON key device_id
};

// The `data` member of an answer, in the server's field order.
struct AnswerData {
  std::string Version;      // version
  std::string URL;          // url
  std::string MD5;          // md5
  std::string Description;  // description
  bool IsAssigned = false;  // is_assigned
  // signature: the text of the release's minisign signature file; read only
  // by an agent built with release keys. A value of another type is passed
  // over like an unknown member.
  std::string Signature = {};
  // patch and patch_from: the address of a zstd patch that makes the package
  // from the executable whose MD5 is patch_from; read only by an agent built
  // with patch updates. Values of another type are passed over like unknown
  // members.
  std::string Patch = {};
  std::string PatchFrom = {};

  bool operator==(const AnswerData&) const = default;
};

struct ResponseData {
  AnswerData Data;           // data
  std::int64_t ErrCode = 0;  // errCode
  std::string ErrMsg;        // errMsg

  bool operator==(const ResponseData&) const = default;
};

// The answer of an exchange. status >= 400 makes it an error answer, whose
// record holds what could be decoded of the error body.
struct Answer {
  long status = 0;
  ResponseData record;

  bool isError() const { return status >= 400; }
};

}  // namespace ota
