/*
 * Turns an update record into lines of text and back, and keeps that text as one whole file.
 * Formatting escapes the text values so that none holds a raw line feed, which lets parsing cut
 * the text at line feeds first and unescape afterwards. Four lines are required in a fixed order;
 * staging and then signature may follow, and anything left over is refused.
 */
#include "store/update_record.h"

#include <cerrno>
#include <charconv>

#include "hex.h"
#include "store/backup.h"
#include "store/file_io.h"

namespace ota {

namespace {

// The position here is the line's position in the file and the index into values in both
// formatUpdateRecord and parseUpdateRecord, so the three must change together.
constexpr std::string_view kKeys[] = {"installed: ", "answered: ", "md5: ", "started: "};
constexpr std::string_view kStagingKey = "staging: ";
constexpr std::string_view kSignatureKey = "signature: ";

// Undoes escapeForLine: "\x1b" gives 1 * 16 + 11 = 27. A backslash that starts neither "\\" nor
// "\x" with two lower-case hex digits gives std::nullopt.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      i += 1;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && lowerHexValue(text[i + 2]) >= 0 &&
               lowerHexValue(text[i + 3]) >= 0) {
      out += static_cast<char>(lowerHexValue(text[i + 2]) * 16 + lowerHexValue(text[i + 3]));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string escapeForLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, a byte such as 0xff would compare as -1, below 0x20, and UTF-8 text
    // would be escaped.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      appendHexByte(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatUpdateRecord(const UpdateRecord& record) {
  std::string text;
  const std::string values[] = {escapeForLine(record.installed), escapeForLine(record.answered),
                                escapeForLine(record.md5), std::to_string(record.started)};
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    text.append(kKeys[i]);
    text += values[i];
    text += '\n';
  }
  // An empty value gets no line at all, because the parser refuses a staging or signature line
  // without a value.
  if (!record.staging.empty()) {
    text.append(kStagingKey);
    text += escapeForLine(record.staging);
    text += '\n';
  }
  if (!record.signature.empty()) {
    text.append(kSignatureKey);
    text += escapeForLine(record.signature);
    text += '\n';
  }
  return text;
}

Result<UpdateRecord> parseUpdateRecord(std::string_view text) {
  std::optional<std::string> values[std::size(kKeys)];
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    auto malformed = [i] { return fail("malformed line " + std::to_string(i + 1), EINVAL); };
    size_t end = text.find('\n');
    // Requiring the line feed catches a text cut off inside a line. No key holds a line feed, so
    // once the key matches, end is not before its end and the length below cannot wrap.
    if (end == std::string_view::npos || !text.starts_with(kKeys[i])) return malformed();
    values[i] = unescape(text.substr(kKeys[i].size(), end - kKeys[i].size()));
    if (!values[i]) return malformed();
    text.remove_prefix(end + 1);
  }
  UpdateRecord record{.installed = *values[0], .answered = *values[1], .md5 = *values[2]};
  const std::string& started = *values[3];
  auto [end, error] =
      std::from_chars(started.data(), started.data() + started.size(), record.started);
  // from_chars stops without an error at the first character that is not a digit, so "5s" is
  // caught only by comparing end. A value too large for the type sets error, and the sign needs
  // its own check because the type is signed.
  if (started.empty() || started[0] == '-' || error != std::errc() ||
      end != started.data() + started.size()) {
    return fail("malformed line " + std::to_string(std::size(kKeys)), EINVAL);
  }

  // Records of earlier agents end here. Otherwise a staging file name may
  // follow (the repair renames that file, so the line may name nothing else),
  // then the signature.
  size_t line = std::size(kKeys) + 1;
  auto malformed = [&line] { return fail("malformed line " + std::to_string(line), EINVAL); };
  if (text.starts_with(kStagingKey)) {
    size_t lineEnd = text.find('\n');
    // The name is checked and kept as it stands in the file, without unescaping.
    if (lineEnd == std::string_view::npos ||
        !isStagingName(text.substr(kStagingKey.size(), lineEnd - kStagingKey.size()))) {
      return malformed();
    }
    record.staging = text.substr(kStagingKey.size(), lineEnd - kStagingKey.size());
    text.remove_prefix(lineEnd + 1);
    ++line;
  }
  if (text.starts_with(kSignatureKey)) {
    size_t lineEnd = text.find('\n');
    std::optional<std::string> signature =
        lineEnd == std::string_view::npos
            ? std::nullopt
            : unescape(text.substr(kSignatureKey.size(), lineEnd - kSignatureKey.size()));
    if (!signature || signature->empty()) return malformed();
    record.signature = std::move(*signature);
    text.remove_prefix(lineEnd + 1);
    ++line;
  }
  if (!text.empty()) return malformed();
  return record;
}

Status writeUpdateRecord(const std::string& path, const UpdateRecord& record) {
  return replaceWholeFile(path, formatUpdateRecord(record));
}

Result<std::optional<UpdateRecord>> readUpdateRecord(const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  if (!text) {
    // Only a file that is not there means no record; other read errors are passed on unchanged.
    if (text.error().code == ENOENT) return std::optional<UpdateRecord>();
    return std::unexpected(text.error());
  }
  Result<UpdateRecord> record = parseUpdateRecord(*text);
  if (!record) return fail("read " + path + ": " + record.error().message, EINVAL);
  return std::optional<UpdateRecord>(std::move(*record));
}

}  // namespace ota
