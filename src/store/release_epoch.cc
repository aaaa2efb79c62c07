/*
 * Reads release epochs from a release's signed comment and from the floor file, and writes the
 * floor. Both readings end in parseReleaseEpoch, so one strict spelling holds for each. No floor
 * file and no epoch in the comment both mean 0.
 */
#include "store/release_epoch.h"

#include <cerrno>
#include <limits>

#include "store/file_io.h"

namespace ota {

namespace {

constexpr std::string_view kCommentPrefix = "ota-agent release ";
constexpr std::string_view kEpochKeyword = " epoch ";

}  // namespace

std::optional<std::uint32_t> parseReleaseEpoch(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value enters the next multiplication at no more than 4294967295
    // and the 64-bit sum cannot wrap, however long the text.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> releaseEpochOfComment(std::string_view comment,
                                                   std::string_view version) {
  // Byte for byte, so that a signature cannot be moved onto another version's answer.
  if (!comment.starts_with(kCommentPrefix)) return std::nullopt;
  comment.remove_prefix(kCommentPrefix.size());
  if (!comment.starts_with(version)) return std::nullopt;
  comment.remove_prefix(version.size());
  // For version 1.1, the comment of 1.10 leaves "0" here and is refused.
  if (comment.empty()) return 0;
  if (!comment.starts_with(kEpochKeyword)) return std::nullopt;
  return parseReleaseEpoch(comment.substr(kEpochKeyword.size()));
}

Result<std::uint32_t> readReleaseEpoch(const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content) {
    // Other read errors are passed on; taken as 0, they would drop the floor.
    if (content.error().code == ENOENT) return 0;
    return std::unexpected(content.error());
  }
  std::string_view text = *content;
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::optional<std::uint32_t> epoch = parseReleaseEpoch(text);
  if (!epoch) return fail(path + ": not a release epoch", EINVAL);
  return *epoch;
}

Status writeReleaseEpoch(const std::string& path, std::uint32_t epoch) {
  return replaceWholeFile(path, std::to_string(epoch) + "\n");
}

}  // namespace ota
