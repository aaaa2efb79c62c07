#include "store/range_resume.h"

#include <charconv>
#include <string_view>

#include "http/http_date.h"
#include "text.h"

namespace ota {

namespace {

// The whole of text as a decimal number.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The encoding of the body as the server sent it; empty when it sent the bytes as they are.
std::string contentEncoding(const AnswerHead& head) {
  if (head.decoded) return "gzip";
  std::string encoding = head.header("Content-Encoding");
  return equalsIgnoringCase(encoding, "identity") ? std::string() : encoding;
}

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};

// "bytes <first>-<last>/<total or *>"
std::optional<ContentRange> parseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!startsWithIgnoringCase(text, kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = decimal(text.substr(0, dash));
  const auto last = decimal(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{.first = *first, .last = *last, .total = std::nullopt};
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    range.total = decimal(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

}  // namespace

std::optional<ResumeAnchor> resumeAnchorOf(const AnswerHead& head) {
  if (head.status != 200 || !contentEncoding(head).empty()) return std::nullopt;
  ResumeAnchor anchor;
  anchor.length = decimal(head.header("Content-Length"));
  // A weak ETag may not stand for the same bytes.
  const std::string etag = head.header("ETag");
  if (!etag.empty() && !etag.starts_with("W/")) {
    anchor.validatorField = "ETag";
    anchor.validator = etag;
    return anchor;
  }
  // A date stands for the same file only when the answer was made at least a
  // second after it: a file replaced within the second the answer was made
  // carries the same date.
  const std::string modified = head.header("Last-Modified");
  const std::optional<std::int64_t> modifiedAt = httpDateSeconds(modified);
  const std::optional<std::int64_t> answeredAt = httpDateSeconds(head.header("Date"));
  if (modifiedAt && answeredAt && *answeredAt - *modifiedAt >= 1) {
    anchor.validatorField = "Last-Modified";
    anchor.validator = modified;
  }
  return anchor;
}

std::optional<std::uint64_t> announcedLength(const AnswerHead& head) {
  const std::string range = head.header("Content-Range");
  if (!range.empty()) {
    const std::optional<ContentRange> parsed = parseContentRange(range);
    return parsed ? parsed->total : std::nullopt;
  }
  if (head.decoded) return std::nullopt;
  return decimal(head.header("Content-Length"));
}

std::vector<HttpHeader> rangeHeaders(std::uint64_t offset, const ResumeAnchor& anchor) {
  std::vector<HttpHeader> headers{{"Range", "bytes=" + std::to_string(offset) + "-"}};
  if (!anchor.validator.empty()) headers.push_back({"If-Range", anchor.validator});
  return headers;
}

Status checkSameFile(const AnswerHead& head, const ResumeAnchor& anchor) {
  if (anchor.validator.empty()) return {};
  // A strong comparison: a weak tag, or a date in another form, is not the same.
  const std::string got = head.header(anchor.validatorField);
  if (got == anchor.validator) return {};
  const std::string message = "续传的回答属于另一个文件: ";
  if (got.empty()) {
    return fail(message + "没有 " + anchor.validatorField + "（应为 " + anchor.validator + "）");
  }
  return fail(message + anchor.validatorField + " " + got + " 而非 " + anchor.validator);
}

Status checkContinuation(const AnswerHead& head, std::uint64_t offset, const ResumeAnchor& anchor) {
  if (const std::string encoding = contentEncoding(head); !encoding.empty()) {
    return fail("续传的回答带有内容编码 \"" + encoding + "\"");
  }
  const std::string value = head.header("Content-Range");
  const std::optional<ContentRange> range = parseContentRange(value);
  const bool continues = range && range->first == offset &&
                         (!range->total || range->last + 1 == *range->total) &&
                         (!anchor.length || range->total == anchor.length);
  if (continues) return {};
  std::string message =
      "续传的回答范围 \"" + value + "\" 不接续已下载的 " + std::to_string(offset) + " 字节";
  if (anchor.length) message += "（共 " + std::to_string(*anchor.length) + " 字节）";
  return fail(message);
}

}  // namespace ota
