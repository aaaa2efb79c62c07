/*
 * Turns a text of device and version lines into a map from identity to version and answers lookups
 * from it. load reads the whole file and passes the text to parse, which stops at the first bad
 * line; load then puts the path in front of that message. parse and versionFor trim with the same
 * function, so stored and requested identities meet in the same form.
 */
#include "assignments.h"

#include "catalogue.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace ota_server {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
constexpr std::string_view kSeparators = " \t";

// Splits at runs of separators: "dev-2 \t 2.0" gives "dev-2" and "2.0". The views point into the
// caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> result;
  size_t at = line.find_first_not_of(kSeparators);
  while (at != std::string_view::npos) {
    size_t end = line.find_first_of(kSeparators, at);
    result.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    // After the last field end is npos, and a search from there finds nothing, which ends the
    // loop.
    at = line.find_first_not_of(kSeparators, end);
  }
  return result;
}

}  // namespace

std::string_view trimTrailingWhiteSpace(std::string_view text) {
  size_t end = text.find_last_not_of(kWhiteSpace);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::expected<Assignments, std::string> Assignments::parse(std::string_view text) {
  Assignments assignments;
  std::map<std::string, int, std::less<>> lineOf;
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Trimming removes the carriage return of a CRLF line end, which kSeparators does not hold and
    // which would otherwise stay in the version.
    std::string_view line = trimTrailingWhiteSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank and comment lines are skipped, so messages give the line's place in the
    // file.
    ++number;
    auto parts = fields(line);
    if (parts.empty() || parts.front().starts_with('#')) continue;
    std::string where = "line " + std::to_string(number) + ": ";
    if (parts.size() != 2) {
      return std::unexpected(where + "expected a device identity and a version");
    }
    if (!isSafeVersionName(parts[1])) {
      return std::unexpected(where + "\"" + std::string(parts[1]) + "\" is not a version name");
    }
    auto [it, added] = lineOf.emplace(std::string(parts[0]), number);
    if (!added) {
      return std::unexpected(where + "device \"" + std::string(parts[0]) +
                             "\" is already assigned on line " + std::to_string(it->second));
    }
    assignments.entries_.emplace(std::string(parts[0]), std::string(parts[1]));
  }
  return assignments;
}

std::expected<Assignments, std::string> Assignments::load(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(path + ": not a readable file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::unexpected(path + ": cannot be opened");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(path + ": cannot be read");
  auto assignments = parse(text);
  if (!assignments) return std::unexpected(path + ": " + assignments.error());
  return assignments;
}

std::optional<std::string> Assignments::versionFor(std::string_view deviceId) const {
  auto it = entries_.find(trimTrailingWhiteSpace(deviceId));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ota_server
