// Fuzzes the reading of a version query answer: status, Content-Type and body
// together, through both decoders.
//
// Input: a first line "<status> <content type>" and the body after its line
// break, e.g. "404 application/json\n{\"errCode\":7}". The status is the line's
// leading digits (at most three), the content type what follows one space.
//
// Beyond "no crash": reading never throws; an error answer always yields an
// outcome; an answer that is not decoded yields the empty record; the outcome
// agrees with the decoder's own result; the warning about an undecodable error
// body is one line; a JSON body is malformed exactly when RapidJSON rejects it,
// and otherwise decodes to the record a RapidJSON-based reading of the rules
// gives; nothing after an XML root element changes the outcome.
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/protocol/answer_reading.h"
#include "agent/protocol/content_type.h"
#include "agent/protocol/error_record_format.h"
#include "agent/protocol/json_answer_decoder.h"
#include "agent/protocol/xml_answer_decoder.h"
#include "console.h"
#include "fuzz_check.h"

namespace ota::fuzz {
namespace {

struct FuzzedAnswer {
  long status = 0;
  std::string contentType;
  std::string body;
};

FuzzedAnswer splitInput(std::string_view input) {
  const std::size_t lineEnd = input.find('\n');
  const std::string_view line = input.substr(0, lineEnd);
  FuzzedAnswer answer;
  std::size_t i = 0;
  for (; i < line.size() && i < 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
    answer.status = answer.status * 10 + (line[i] - '0');
  }
  if (i < line.size() && line[i] == ' ') ++i;
  answer.contentType = line.substr(i);
  if (lineEnd != std::string_view::npos) answer.body = input.substr(lineEnd + 1);
  return answer;
}

std::string show(const ResponseData& record) { return printable(formatErrorRecord(record)); }

std::string withAsciiCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status decodeDirectly(BodyFormat format, std::string_view body, ResponseData& record) {
  try {
    return format == BodyFormat::kJson ? decodeJsonAnswer(body, record)
                                       : decodeXmlAnswer(body, record);
  } catch (...) {
    require(false, "a decoder threw");
  }
  return {};
}

// --- A reading of the JSON rules on RapidJSON's events ---------------------

// ASCII letters to lower case, and the two non-ASCII characters whose simple
// case folding is an ASCII letter: U+017F to s, U+212A to k.
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += withAsciiCase(key.substr(i, 1), false);
    }
  }
  return out;
}

// Applies the members RapidJSON reports to a record, field by field, noting
// whether any value did not fit its field.
class ReferenceReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ReferenceReader> {
 public:
  bool Null() { return scalar(Kind::kNull); }
  bool Bool(bool value) {
    boolean_ = value;
    return scalar(Kind::kBoolean);
  }
  bool Int(int value) { return integer(value); }
  bool Uint(unsigned value) { return integer(value); }
  bool Int64(std::int64_t value) { return integer(value); }
  bool Uint64(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return scalar(Kind::kOtherNumber);
    return integer(static_cast<std::int64_t>(value));
  }
  // RapidJSON reports a literal with a fraction or an exponent, or one beyond
  // 64 bits, as a double.
  bool Double(double) { return scalar(Kind::kOtherNumber); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    text_.assign(text, length);
    return scalar(Kind::kString);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string key = foldKey(std::string_view(text, length));
    pending_ = Field::kNone;
    if (contexts_.back() == Context::kRecord) {
      if (key == "data") pending_ = Field::kData;
      if (key == "errcode") pending_ = Field::kErrCode;
      if (key == "errmsg") pending_ = Field::kErrMsg;
    } else if (contexts_.back() == Context::kData) {
      if (key == "version") pending_ = Field::kVersion;
      if (key == "url") pending_ = Field::kUrl;
      if (key == "md5") pending_ = Field::kMd5;
      if (key == "description") pending_ = Field::kDescription;
      if (key == "is_assigned") pending_ = Field::kIsAssigned;
      if (key == "signature") pending_ = Field::kSignature;
      if (key == "patch") pending_ = Field::kPatch;
      if (key == "patch_from") pending_ = Field::kPatchFrom;
    }
    return true;
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  const ResponseData& record() const { return record_; }
  bool typeMismatch() const { return typeMismatch_; }

 private:
  enum class Kind { kNull, kBoolean, kInteger, kOtherNumber, kString };
  enum class Field {
    kNone,
    kData,
    kErrCode,
    kErrMsg,
    kVersion,
    kUrl,
    kMd5,
    kDescription,
    kIsAssigned,
    kSignature,
    kPatch,
    kPatchFrom
  };
  enum class Context { kRecord, kData, kIgnored };

  static bool passedOver(Field field) {
    return field == Field::kSignature || field == Field::kPatch || field == Field::kPatchFrom;
  }

  bool integer(std::int64_t value) {
    integer_ = value;
    return scalar(Kind::kInteger);
  }

  bool scalar(Kind kind) {
    if (contexts_.empty()) {  // the top-level value
      if (kind != Kind::kNull) typeMismatch_ = true;
      return true;
    }
    if (contexts_.back() == Context::kIgnored) return true;
    const Field field = std::exchange(pending_, Field::kNone);
    if (kind == Kind::kNull || field == Field::kNone) return true;
    AnswerData& data = record_.Data;
    bool fits = false;
    if (kind == Kind::kString) {
      for (const auto& [textField, target] :
           {std::pair{Field::kErrMsg, &record_.ErrMsg}, std::pair{Field::kVersion, &data.Version},
            std::pair{Field::kUrl, &data.URL}, std::pair{Field::kMd5, &data.MD5},
            std::pair{Field::kDescription, &data.Description},
            std::pair{Field::kSignature, &data.Signature}, std::pair{Field::kPatch, &data.Patch},
            std::pair{Field::kPatchFrom, &data.PatchFrom}}) {
        if (field == textField) {
          *target = text_;
          fits = true;
        }
      }
    } else if (kind == Kind::kInteger && field == Field::kErrCode) {
      record_.ErrCode = integer_;
      fits = true;
    } else if (kind == Kind::kBoolean && field == Field::kIsAssigned) {
      data.IsAssigned = boolean_;
      fits = true;
    }
    // A signature or a patch member of another kind is passed over, like an unknown member.
    if (!fits && !passedOver(field)) typeMismatch_ = true;
    return true;
  }

  bool open(bool isObject) {
    if (contexts_.empty()) {
      if (!isObject) typeMismatch_ = true;
      contexts_.push_back(isObject ? Context::kRecord : Context::kIgnored);
      return true;
    }
    const Field field = std::exchange(pending_, Field::kNone);
    if (contexts_.back() != Context::kIgnored && field == Field::kData && isObject) {
      contexts_.push_back(Context::kData);
      return true;
    }
    if (contexts_.back() != Context::kIgnored && field != Field::kNone && !passedOver(field)) {
      typeMismatch_ = true;
    }
    contexts_.push_back(Context::kIgnored);
    return true;
  }

  bool close() {
    contexts_.pop_back();
    return true;
  }

  ResponseData record_;
  bool typeMismatch_ = false;
  std::vector<Context> contexts_;
  Field pending_ = Field::kNone;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  std::string text_;
};

// Bodies on which RapidJSON's reading differs from the rules for reasons of its
// own: a NUL byte ends its input; it refuses unpaired surrogate escapes, which
// the rules turn into U+FFFD; it has no nesting bound.
bool referenceApplies(std::string_view body) {
  if (body.size() >= 10000 || body.find('\0') != std::string_view::npos) return false;
  for (std::size_t i = 0; i + 3 < body.size(); ++i) {
    if (body[i] == '\\' && body[i + 1] == 'u' && (body[i + 2] == 'd' || body[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(body[i + 3]) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

template <unsigned kFlags, typename Handler>
rapidjson::ParseResult parseWithRapidJson(std::string_view body, Handler& handler) {
  rapidjson::MemoryStream stream(body.data(), body.size());
  rapidjson::Reader reader;
  return reader.Parse<kFlags | rapidjson::kParseIterativeFlag>(stream, handler);
}

void checkJsonAgainstReference(std::string_view body, const Status& decoded,
                               const ResponseData& record) {
  if (!referenceApplies(body)) return;
  rapidjson::BaseReaderHandler<> syntaxOnly;
  const rapidjson::ParseResult parsed =
      parseWithRapidJson<rapidjson::kParseDefaultFlags>(body, syntaxOnly);
  // RapidJSON refuses numbers beyond the range of a double; JSON does not.
  if (parsed.Code() == rapidjson::kParseErrorNumberTooBig) return;
  const bool malformed = !decoded && decoded.error().message.starts_with("malformed JSON body");
  const auto describe = [&] {
    std::string detail = "body: " + printable(body) +
                         "\n  decoder: " + (decoded ? std::string("ok") : decoded.error().message) +
                         "\n  RapidJSON: ";
    detail += parsed.IsError() ? std::string(rapidjson::GetParseError_En(parsed.Code())) + " at " +
                                     std::to_string(parsed.Offset())
                               : std::string("ok");
    return detail;
  };
  require(malformed == parsed.IsError(),
          "a JSON body is malformed exactly when RapidJSON rejects it", describe);
  if (malformed) {
    require(record == ResponseData{}, "a malformed JSON body leaves the record as it was",
            [&] { return show(record); });
    return;
  }
  // Values are compared only for well-formed UTF-8, which RapidJSON passes on
  // unchanged where the decoder writes U+FFFD.
  ReferenceReader reference;
  if (parseWithRapidJson<rapidjson::kParseValidateEncodingFlag>(body, reference).IsError()) return;
  const auto describeValues = [&] {
    return describe() + "\n  decoded:  " + show(record) +
           "\n  expected: " + show(reference.record());
  };
  require(record == reference.record(), "a JSON body decodes to the record the rules give",
          describeValues);
  require(static_cast<bool>(decoded) == !reference.typeMismatch(),
          "a JSON body fails exactly when a member's value does not fit its field", describeValues);
}

void checkXmlTrailer(std::string_view body, const Status& decoded, const ResponseData& record) {
  if (!decoded) return;
  ResponseData again;
  const Status withTrailer =
      decodeDirectly(BodyFormat::kXml, std::string(body) + "\x01<</&garbage", again);
  require(withTrailer && again == record, "nothing after the XML root element is read",
          [&] { return "body: " + printable(body); });
}

// --- The answer as a whole -----------------------------------------------------

void checkAnswer(const FuzzedAnswer& input) {
  const BodyFormat format = classifyContentType(input.contentType);
  require(classifyContentType(withAsciiCase(input.contentType, true)) == format &&
              classifyContentType(withAsciiCase(input.contentType, false)) == format,
          "the Content-Type is classified ignoring case",
          [&] { return printable(input.contentType); });

  const HttpResponse response{input.status, {{"Content-Type", input.contentType}}, input.body};
  RecordingConsole diagnostics;
  Result<Answer> outcome = fail("not read");
  try {
    outcome = readAnswer(response, diagnostics);
  } catch (...) {
    require(false, "reading an answer threw");
  }
  const long status = input.status;
  require(!outcome || outcome->status == status, "the outcome carries the answer's status");
  if (status >= 400) require(outcome.has_value(), "an error answer always yields an outcome");

  const bool success = status >= 200 && status <= 299;
  if (status == 204 || format == BodyFormat::kNone || !(success || status >= 400)) {
    require(outcome && outcome->record == ResponseData{} && diagnostics.text().empty(),
            "an answer that is not decoded yields the empty record and no warning");
    return;
  }

  ResponseData direct;
  const Status decoded = decodeDirectly(format, input.body, direct);
  if (!decoded) require(!decoded.error().message.empty(), "a decoding failure has a message");
  if (success) {
    require(diagnostics.text().empty(), "a successful answer writes no warning");
    if (decoded) {
      require(outcome && outcome->record == direct, "a decoded answer carries the decoded record");
    } else {
      require(!outcome && outcome.error().message == decoded.error().message,
              "an undecodable successful answer fails with the decoder's message");
    }
  } else {
    require(outcome->record == direct, "an error answer keeps what its body decoded to",
            [&] { return show(outcome->record) + " vs " + show(direct); });
    const std::string& warning = diagnostics.text();
    if (decoded) {
      require(warning.empty(), "a decoded error answer writes no warning");
    } else {
      const std::string tail = "Cannot unmarshal response body: " + decoded.error().message + "\n";
      require(warning.ends_with(tail), "the warning carries the decoder's message",
              [&] { return printable(warning); });
      require(std::count(warning.begin(), warning.end(), '\n') == 1,
              "an undecodable error body gives one warning line",
              [&] { return printable(warning); });
    }
  }
  if (format == BodyFormat::kJson) checkJsonAgainstReference(input.body, decoded, direct);
  if (format == BodyFormat::kXml) checkXmlTrailer(input.body, decoded, direct);
}

}  // namespace
}  // namespace ota::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ota::fuzz::checkAnswer(ota::fuzz::splitInput(input));
  return 0;
}
