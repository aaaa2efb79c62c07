#include "store/range_resume.h"

#include <charconv>
#include <string_view>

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
  // A weak ETag may not stand for the same bytes; a date stands for the same
  // file, which is the most a server gives without a strong ETag.
  const std::string etag = head.header("ETag");
  const bool strongTag = !etag.empty() && !etag.starts_with("W/");
  anchor.validatorField = strongTag ? "ETag" : "Last-Modified";
  anchor.validator = head.header(anchor.validatorField);
  anchor.length = decimal(head.header("Content-Length"));
  return anchor;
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
