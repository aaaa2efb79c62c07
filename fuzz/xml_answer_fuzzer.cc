// Fuzzes the XML answer decoding from the other side: the input drives a
// generator that writes a well-formed XML answer whose record is known, with
// the liberties XML allows (declaration, any root name, comments, processing
// instructions, CDATA, character references, nested and unknown elements,
// repeated Data, padded numbers, every boolean spelling) and with field names
// in places where they must be ignored. The answer, read as status 200 with an
// XML content type, must decode to exactly that record.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/protocol/answer_reading.h"
#include "agent/protocol/error_record_format.h"
#include "console.h"
#include "fuzz_check.h"

namespace ota::fuzz {
namespace {

template <std::size_t N>
std::string_view pick(FuzzedDataProvider& in, const std::array<std::string_view, N>& choices) {
  return choices[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// A short text made only of characters XML can carry: printable ASCII, tab,
// line feed, carriage return and a few multi-byte characters.
std::string consumeText(FuzzedDataProvider& in) {
  std::string text;
  for (const char c : in.ConsumeRandomLengthString(24)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else if (c == '\t' || c == '\n' || c == '\r') {
      text += c;
    } else if (byte >= 0x80) {
      constexpr std::array<std::string_view, 3> kWide = {"\xC3\xA9", "\xE4\xB8\xAD",
                                                         "\xF0\x9F\x98\x80"};
      text += kWide[byte % kWide.size()];
    }
  }
  return text;
}

// Character data for text, with carriage returns as references (a parser turns
// a raw one into a line feed).
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class AnswerWriter {
 public:
  explicit AnswerWriter(FuzzedDataProvider& in) : in_(in) {}

  std::string write() {
    if (in_.ConsumeBool()) xml_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string_view root =
        pick(in_, std::array<std::string_view, 4>{"ResponseData", "r", "Data", "ErrCode"});
    xml_ += "<" + std::string(root) + ">";
    for (int parts = 0; parts < 24 && in_.remaining_bytes() > 0; ++parts) {
      switch (in_.ConsumeIntegralInRange(0, 5)) {
        case 0:
          writeErrCode();
          break;
        case 1:
          writeTextField("ErrMsg", expected_.ErrMsg);
          break;
        case 2:
          writeData();
          break;
        case 3:
          // Field names where they mean nothing: at the top level, in the wrong
          // case, or inside an element that is not Data.
          writeIgnored(pick(in_, std::array<std::string_view, 6>{"Version", "errCode", "DATA",
                                                                 "Other", "IsAssigned", "URL"}));
          break;
        case 4:
          writeMarkup();
          break;
        default:
          xml_ += escaped(consumeText(in_));  // the root's own text is not looked at
      }
    }
    xml_ += "</" + std::string(root) + ">";
    return xml_;
  }

  const ResponseData& expected() const { return expected_; }

 private:
  void writeErrCode() {
    if (in_.ConsumeBool()) {
      xml_ += in_.ConsumeBool() ? "<ErrCode/>" : "<ErrCode></ErrCode>";
      expected_.ErrCode = 0;
      return;
    }
    const std::int64_t value = in_.ConsumeIntegral<std::int64_t>();
    const std::string plus = value >= 0 && in_.ConsumeBool() ? "+" : "";
    xml_ += "<ErrCode>" + padding() + plus + std::to_string(value) + padding() + "</ErrCode>";
    expected_.ErrCode = value;
  }

  void writeIsAssigned(bool& field) {
    constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
    constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
    if (in_.ConsumeIntegralInRange(0, 4) == 0) {
      xml_ += "<IsAssigned/>";
      field = false;
      return;
    }
    const bool value = in_.ConsumeBool();
    const std::string_view spelling = value ? pick(in_, kTrue) : pick(in_, kFalse);
    xml_ += "<IsAssigned>" + padding() + std::string(spelling) + padding() + "</IsAssigned>";
    field = value;
  }

  // The text in pieces, each as plain character data, CDATA or character
  // references, with comments and nested elements, whose text does not count,
  // between them.
  void writeTextField(std::string_view name, std::string& field) {
    const std::string text = consumeText(in_);
    xml_ += "<" + std::string(name) + ">";
    for (std::size_t at = 0; at < text.size();) {
      std::size_t length = in_.ConsumeIntegralInRange<std::size_t>(1, text.size() - at);
      // Pieces end between characters, never inside one.
      while (at + length < text.size() &&
             (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
        ++length;
      }
      const std::string_view piece = std::string_view(text).substr(at, length);
      const int form = in_.ConsumeIntegralInRange(0, 2);
      if (form == 1 && piece.find("]]>") == std::string_view::npos &&
          piece.find('\r') == std::string_view::npos) {
        xml_ += "<![CDATA[" + std::string(piece) + "]]>";
      } else if (form == 2 && static_cast<unsigned char>(piece[0]) < 0x80) {
        xml_ += "&#" + std::to_string(static_cast<int>(piece[0])) + ";" + escaped(piece.substr(1));
      } else {
        xml_ += escaped(piece);
      }
      at += length;
      if (in_.ConsumeIntegralInRange(0, 3) == 0) writeMarkup();
    }
    xml_ += "</" + std::string(name) + ">";
    field = text;
  }

  void writeData() {
    xml_ += "<Data>";
    AnswerData& data = expected_.Data;
    for (int fields = 0; fields < 10 && in_.remaining_bytes() > 0; ++fields) {
      switch (in_.ConsumeIntegralInRange(0, 9)) {
        case 0:
          writeTextField("Version", data.Version);
          break;
        case 1:
          writeTextField("URL", data.URL);
          break;
        case 2:
          writeTextField("MD5", data.MD5);
          break;
        case 3:
          writeTextField("Description", data.Description);
          break;
        case 4:
          writeIsAssigned(data.IsAssigned);
          break;
        case 6:
          writeTextField("Signature", data.Signature);
          break;
        case 7:
          writeTextField("Patch", data.Patch);
          break;
        case 8:
          writeTextField("PatchFrom", data.PatchFrom);
          break;
        case 5:
          writeIgnored(pick(in_, std::array<std::string_view, 6>{"ErrCode", "ErrMsg", "Data",
                                                                 "version", "Url", "patch"}));
          break;
        default:
          writeMarkup();
      }
    }
    xml_ += "</Data>";
  }

  // An element to be skipped with everything inside, which holds field
  // elements with values that would not even parse.
  void writeIgnored(std::string_view name) {
    xml_ += "<" + std::string(name) + " a=\"1\">" + escaped(consumeText(in_)) +
            "<ErrCode>not a number</ErrCode><Data><Version>ignored</Version>"
            "<IsAssigned>maybe</IsAssigned></Data></" +
            std::string(name) + ">";
  }

  void writeMarkup() {
    switch (in_.ConsumeIntegralInRange(0, 2)) {
      case 0:
        xml_ += "<!-- <ErrCode>1</ErrCode> -->";
        break;
      case 1:
        xml_ += "<?note <Version>?>";
        break;
      default:
        xml_ += "<i>" + escaped(consumeText(in_)) + "</i>";
    }
  }

  std::string padding() {
    return std::string(pick(in_, std::array<std::string_view, 4>{"", " ", "\n\t", "  \n"}));
  }

  FuzzedDataProvider& in_;
  std::string xml_;
  ResponseData expected_;
};

}  // namespace
}  // namespace ota::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ota;
  using ota::fuzz::printable;
  FuzzedDataProvider in(data, size);
  ota::fuzz::AnswerWriter writer(in);
  const std::string xml = writer.write();
  RecordingConsole diagnostics;
  Result<Answer> answer = fail("not read");
  try {
    answer = readAnswer(HttpResponse{200, {{"Content-Type", "application/xml"}}, xml}, diagnostics);
  } catch (...) {
    ota::fuzz::require(false, "reading an XML answer threw");
  }
  ota::fuzz::require(answer.has_value(), "a well-formed XML answer decodes",
                     [&] { return printable(xml) + "\n  " + answer.error().message; });
  ota::fuzz::require(answer->record == writer.expected(),
                     "a well-formed XML answer decodes to the record it was written from", [&] {
                       return printable(xml) +
                              "\n  decoded:  " + printable(formatErrorRecord(answer->record)) +
                              "\n  expected: " + printable(formatErrorRecord(writer.expected()));
                     });
  return 0;
}
