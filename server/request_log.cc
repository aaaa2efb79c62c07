/*
 * Builds one log line from a request's entry, escaping the text that comes from the client, and
 * writes it to the shared stream under a lock.
 */
#include "request_log.h"

#include <ctime>

namespace ota_server {

namespace {

std::string utcTime(std::chrono::system_clock::time_point time) {
  auto sinceEpoch = time.time_since_epoch();
  // floor() rounds down even before 1970, which keeps the milliseconds within 0 to 999: -1 ms
  // becomes second -1 and 999.
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  // Fills the caller's own tm; gmtime() would share one between threads.
  gmtime_r(&whole, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  return std::string(text) + fraction;
}

// The dash for a missing value has no quotes, so a client that sends "-" is still told apart.
std::string quotedOrDash(const std::optional<std::string>& text) {
  return text ? "\"" + escapeForLog(*text) + "\"" : "-";
}

}  // namespace

std::string escapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte such as 0xc3 would be negative and index outside kHex; as
    // unsigned it gives 'c' and '3'.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\' && c != '"') {
      escaped += c;
    } else {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0f];
    }
  }
  return escaped;
}

std::string formatLogLine(const RequestLogEntry& entry) {
  return utcTime(entry.time) + " " + escapeForLog(entry.peer) + " " + escapeForLog(entry.method) +
         " " + escapeForLog(entry.path) + " " + std::to_string(entry.status) +
         " device_id=" + quotedOrDash(entry.deviceId) + " version=" + quotedOrDash(entry.version) +
         " user_agent=" + quotedOrDash(entry.userAgent) + "\n";
}

void RequestLog::write(const RequestLogEntry& entry) {
  // Formatted before locking, so threads wait for each other just during the write.
  std::string line = formatLogLine(entry);
  std::lock_guard lock(mutex_);
  out_ << line << std::flush;
}

}  // namespace ota_server
