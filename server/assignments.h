// Per-device versions, read from a text file of "DEVICE_ID VERSION" lines.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ota_server {

class Assignments {
 public:
  // Lines hold a device identity and a version separated by spaces or tabs; blank
  // lines and lines whose first non-blank character is # are skipped. Failures
  // name the line.
  static std::expected<Assignments, std::string> parse(std::string_view text);
  static std::expected<Assignments, std::string> load(const std::string& path);

  // The version assigned to a device, matching its identity less trailing white space
  // (agents send their identity file as it is, usually with a line break).
  std::optional<std::string> versionFor(std::string_view deviceId) const;

  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

std::string_view trimTrailingWhiteSpace(std::string_view text);

}  // namespace ota_server
