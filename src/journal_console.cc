#include "journal_console.h"

#include <sys/stat.h>
#include <charconv>
#include <string>

#include "fd.h"
#include "line_priorities.h"

namespace ota {

namespace {

// A decimal number that is the whole of text.
template <typename Number>
bool parseWhole(std::string_view text, Number& number) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

void JournalConsole::write(std::string_view text) {
  std::string_view message = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  const LinePriority* line = lineOf(message);
  // A line nobody gave a priority (a test fails on it first) counts as the rest.
  const Priority priority = line != nullptr ? line->in(downloadFirst_) : Priority::kInfo;
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";

  std::string out;
  out.reserve(text.size() + 2 * prefix.size());
  while (!text.empty()) {
    if (atLineStart_) out += prefix;
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    out.append(text.substr(0, length));
    atLineStart_ = end != std::string_view::npos;
    text.remove_prefix(length);
  }
  (void)writeAll(fd_, out);  // Nowhere left to report a failing console.
}

bool isJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  std::string_view value(journalStream);
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  dev_t device = 0;
  ino_t inode = 0;
  if (!parseWhole(value.substr(0, colon), device) || !parseWhole(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

}  // namespace ota
