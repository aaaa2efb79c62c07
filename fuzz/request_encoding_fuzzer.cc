// Fuzzes the JSON form of the version query request; the input is the device
// identity.
//
// Beyond "no crash": the body is {"device_id":"..."} with nothing around it;
// RapidJSON reads it as valid JSON (UTF-8 checked) with that one member, whose
// value is the identity with each byte outside well-formed UTF-8 replaced by
// U+FFFD; no control character, <, >, &, U+2028 or U+2029 appears raw; and
// every escape is one the encoding calls for, \u escapes in lower-case hex.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/records.h"
#include "agent/protocol/request_encoding.h"
#include "fuzz_check.h"

namespace ota::fuzz {
namespace {

constexpr std::string_view kPrefix = "{\"device_id\":\"";
constexpr std::string_view kSuffix = "\"}";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 character at text[i], or 0. Decodes the code
// point and checks it against its shortest form, the surrogates and U+10FFFF.
std::size_t characterLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  char32_t codePoint = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kShortest[length] || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

struct Sanitized {
  std::string text;
  std::size_t replaced = 0;
};

Sanitized replaceMalformedBytes(std::string_view text) {
  Sanitized out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = characterLength(text, i);
    if (length == 0) {
      out.text += kReplacement;
      ++out.replaced;
      ++i;
    } else {
      out.text += text.substr(i, length);
      i += length;
    }
  }
  return out;
}

// Walks the JSON string between the quotes, checking what is raw and what is
// escaped; returns how many \ufffd escapes it holds.
std::size_t checkStringForm(std::string_view inner, const std::string& body) {
  std::size_t replacements = 0;
  for (std::size_t i = 0; i < inner.size();) {
    const auto byte = static_cast<unsigned char>(inner[i]);
    require(byte >= 0x20 && byte != '<' && byte != '>' && byte != '&' && byte != '"',
            "no control character, quote, <, > or & is written raw",
            [&] { return printable(body); });
    require(inner.substr(i, 3) != "\xE2\x80\xA8" && inner.substr(i, 3) != "\xE2\x80\xA9",
            "U+2028 and U+2029 are never written raw", [&] { return printable(body); });
    if (byte != '\\') {
      ++i;
      continue;
    }
    require(i + 1 < inner.size(), "no escape is cut short", [&] { return printable(body); });
    const char kind = inner[i + 1];
    if (kind != 'u') {
      require(std::string_view("\"\\bfnrt").find(kind) != std::string_view::npos,
              "only \\\" \\\\ \\b \\f \\n \\r \\t and \\u escapes are written",
              [&] { return printable(body); });
      i += 2;
      continue;
    }
    require(i + 6 <= inner.size(), "a \\u escape has four digits", [&] { return printable(body); });
    unsigned value = 0;
    for (const char digit : inner.substr(i + 2, 4)) {
      const std::size_t at = std::string_view("0123456789abcdef").find(digit);
      require(at != std::string_view::npos, "\\u escapes use lower-case hex",
              [&] { return printable(body); });
      value = value * 16 + static_cast<unsigned>(at);
    }
    const bool shortFormExists =
        value == '\b' || value == '\f' || value == '\n' || value == '\r' || value == '\t';
    require((value < 0x20 && !shortFormExists) || value == '<' || value == '>' || value == '&' ||
                value == 0x2028 || value == 0x2029 || value == 0xFFFD,
            "a \\u escape is written only where the encoding calls for it",
            [&] { return printable(body); });
    if (value == 0xFFFD) ++replacements;
    i += 6;
  }
  return replacements;
}

// What RapidJSON reads, one entry per event: "{", "}", "key:<text>",
// "string:<text>", and "other" for anything else.
class EventTrace : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EventTrace> {
 public:
  bool Default() {
    events.push_back("other");
    return true;
  }
  bool StartObject() {
    events.push_back("{");
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    events.push_back("}");
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    events.push_back("key:" + std::string(text, length));
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    events.push_back("string:" + std::string(text, length));
    return true;
  }

  std::vector<std::string> events;
};

void checkRequestBody(std::string_view identity) {
  std::string body;
  try {
    body = encodeRequestBody(RequestBody{std::string(identity)});
  } catch (...) {
    require(false, "encoding the request threw");
  }
  require(body.starts_with(kPrefix) && body.ends_with(kSuffix) &&
              body.size() >= kPrefix.size() + kSuffix.size(),
          "the body is {\"device_id\":\"...\"} with nothing around it",
          [&] { return printable(body); });
  const std::string_view inner =
      std::string_view(body).substr(kPrefix.size(), body.size() - kPrefix.size() - kSuffix.size());
  const std::size_t escapedReplacements = checkStringForm(inner, body);

  EventTrace trace;
  rapidjson::MemoryStream stream(body.data(), body.size());
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed =
      reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, trace);
  require(!parsed.IsError(), "the body is valid JSON in well-formed UTF-8",
          [&] { return printable(body); });
  const Sanitized expected = replaceMalformedBytes(identity);
  const std::vector<std::string> expectedEvents = {"{", "key:device_id", "string:" + expected.text,
                                                   "}"};
  require(trace.events == expectedEvents,
          "the body is one object whose only member device_id holds the identity with "
          "malformed bytes replaced by U+FFFD",
          [&] { return "identity: " + printable(identity) + "\n  body: " + printable(body); });
  require(escapedReplacements == expected.replaced,
          "each malformed byte, and only such a byte, is written \\ufffd",
          [&] { return printable(body); });
}

}  // namespace
}  // namespace ota::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ota::fuzz::checkRequestBody(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
