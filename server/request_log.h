// One line on the log stream per request.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace ota_server {

struct RequestLogEntry {
  std::chrono::system_clock::time_point time;
  std::string peer;  // address:port
  std::string method;
  std::string path;
  int status = 0;
  std::optional<std::string> deviceId;  // as the device sent it
  std::optional<std::string> version;   // the version answered
  std::optional<std::string>
      userAgent;  // as the client named itself (an agent: its package version)
};

// Keeps printable ASCII except backslash and double quote; writes every other
// byte as \xNN, so what a client sends cannot start a line of its own or
// control a terminal.
std::string escapeForLog(std::string_view text);

// 2024-05-01T09:30:00.123Z 127.0.0.1:40112 POST /api/v1/ota/latestVersion 200
// device_id="dev-1\x0a" version="1.1" user_agent="ota-agent/0.1.0+fleet3"
// (one line; "-" where a request has no device, version or User-Agent)
std::string formatLogLine(const RequestLogEntry& entry);

// Writes whole lines from any thread and flushes each at once.
class RequestLog {
 public:
  explicit RequestLog(std::ostream& out) : out_(out) {}
  void write(const RequestLogEntry& entry);

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

}  // namespace ota_server
