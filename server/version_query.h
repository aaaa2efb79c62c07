// The answer to POST /api/v1/ota/latestVersion: which release a device should run.
#pragma once

#include "assignments.h"
#include "catalogue.h"

#include <optional>
#include <string>
#include <string_view>

namespace ota_server {

inline constexpr std::string_view kVersionQueryPath = "/api/v1/ota/latestVersion";

struct ReleasePlan {
  const Catalogue& catalogue;
  const Assignments& assignments;
  std::string defaultVersion;  // for devices without an assignment of their own
  std::string publicUrl;       // scheme, host and port put in front of download paths
};

struct QueryAnswer {
  int status = 0;
  std::string body;  // JSON
  std::optional<std::string> deviceId;
  std::optional<std::string> version;
};

// body must be a JSON object whose "device_id" is a non-empty string. Answers 200
// with the release, 400 for a malformed request and 500 when the device's
// version is not among the releases. A release with patches is answered with
// the one from the newest version (the query does not say which version the
// device runs; an agent on another one downloads the whole package).
QueryAnswer answerVersionQuery(const ReleasePlan& plan, std::string_view body);

// {"errCode":<code>,"errMsg":"<message>"}; the code is the HTTP status.
std::string errorBody(int errCode, std::string_view message);

// "/packages/<version>/main"
std::string packagePath(std::string_view version);
// "/packages/<version>/patches/<from>.zst"
std::string patchPath(std::string_view version, std::string_view fromVersion);

}  // namespace ota_server
