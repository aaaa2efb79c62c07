/*
 * Fills an answer record from XML while Expat walks through the body, without building a tree.
 * decodeXmlAnswer creates the parser and hands it to an XmlAnswerReader, whose read() feeds it the
 * bytes. Expat calls back into start(), addText() and end(), which share the depth, the field
 * being collected and its text; end() passes the finished text to store(). Values go straight into
 * the caller's record, so those stored before a failure remain. The reader stops the parser itself
 * at a bad value and at the end of the root, and read() tells these stops from real syntax errors.
 */
#include "agent/protocol/xml_answer_decoder.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hex.h"
#include "text.h"

namespace ota {
namespace {

// kNone stands both for an element that fills no field and for a reader that is collecting
// nothing.
enum class Field {
  kNone,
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

Field recordChild(std::string_view name) {
  if (name == "ErrCode") return Field::kErrCode;
  if (name == "ErrMsg") return Field::kErrMsg;
  return Field::kNone;
}

Field dataChild(std::string_view name) {
  if (name == "Version") return Field::kVersion;
  if (name == "URL") return Field::kUrl;
  if (name == "MD5") return Field::kMd5;
  if (name == "Description") return Field::kDescription;
  if (name == "IsAssigned") return Field::kIsAssigned;
  if (name == "Signature") return Field::kSignature;
  if (name == "Patch") return Field::kPatch;
  if (name == "PatchFrom") return Field::kPatchFrom;
  return Field::kNone;
}

// Gives nullopt unless the whole text is one number in range. "+5" loses its plus and gives 5;
// "+-1" keeps it and is refused, where dropping it would let -1 through.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars takes a leading '-' but not '+'.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without error at the first character it cannot use, as after the 1 in "1.0",
  // so the end position has to be checked too.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The server's text as a quoted literal for a failure message. The message ends
// up in a one-line warning, which a line break or other control byte from the
// server must not split.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for below
    // 0x20, so UTF-8 text would be escaped as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      appendHexByte(out, byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<bool> parseBoolean(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Serves a single parse. Expat holds its address, so the object must stay in place until read()
// returns.
class XmlAnswerReader {
 public:
  XmlAnswerReader(XML_Parser parser, ResponseData& record) : parser_(parser), record_(record) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlAnswerReader::onStart, &XmlAnswerReader::onEnd);
    XML_SetCharacterDataHandler(parser_, &XmlAnswerReader::onText);
  }

  Status read(std::string_view body) {
    // Fed in pieces because the parser takes an int length.
    constexpr std::size_t kPiece = 1 << 20;
    std::size_t offset = 0;
    // A body of 1.5 MiB goes in as 1048576 bytes with last false, then 524288 with last true. The
    // last flag makes Expat report a document that is cut short.
    do {
      const std::size_t length = std::min(kPiece, body.size() - offset);
      const bool last = offset + length == body.size();
      // Not only syntax errors end up here: XML_StopParser also makes this call fail, even after a
      // complete root element.
      if (XML_Parse(parser_, body.data() + offset, static_cast<int>(length), last) !=
          XML_STATUS_OK) {
        break;
      }
      offset += length;
    } while (offset < body.size());
    // Looked at before the parser's own error, which after a stop would say only that parsing was
    // aborted.
    if (valueError_) return fail(*valueError_);
    if (rootClosed_) return {};
    return fail(std::string("malformed XML body: ") + XML_ErrorString(XML_GetErrorCode(parser_)) +
                " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                std::to_string(XML_GetCurrentColumnNumber(parser_)));
  }

 private:
  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<XmlAnswerReader*>(self)->start(name);
  }
  static void onEnd(void* self, const XML_Char*) { static_cast<XmlAnswerReader*>(self)->end(); }
  static void onText(void* self, const XML_Char* text, int length) {
    static_cast<XmlAnswerReader*>(self)->addText(std::string_view(text, length));
  }

  // Depth 1 is the root, 2 its children, 3 the children of Data.
  void start(std::string_view name) {
    ++depth_;
    Field field = Field::kNone;
    if (depth_ == 2) {
      // Set anew by each child of the root, so a Data element nested deeper does not count.
      inData_ = name == "Data";
      field = recordChild(name);
    } else if (depth_ == 3 && inData_) {
      field = dataChild(name);
    }
    // Other elements leave the collected text alone, so one nested inside a field does not wipe
    // what came before it.
    if (field != Field::kNone) {
      field_ = field;
      fieldDepth_ = depth_;
      text_.clear();
    }
  }

  void addText(std::string_view text) {
    // Expat may deliver one element's text in several calls, hence the appending. The depth test
    // drops nested text: 1.<i>x</i>2 gives 1.2.
    if (field_ != Field::kNone && depth_ == fieldDepth_) text_ += text;
  }

  void end() {
    if (field_ != Field::kNone && depth_ == fieldDepth_) {
      const Field field = field_;
      // Cleared when the field closes; otherwise an unknown sibling at the same depth would add
      // its text and be stored over this field.
      field_ = Field::kNone;
      if (!store(field)) {
        XML_StopParser(parser_, XML_FALSE);
        return;
      }
    }
    if (depth_ == 2) inData_ = false;
    // Lowered only now, because the checks above need the depth of the element that is closing.
    if (--depth_ == 0) {
      // Whatever follows the root element is not looked at.
      rootClosed_ = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  bool store(Field field) {
    AnswerData& data = record_.Data;
    switch (field) {
      case Field::kErrMsg:
        record_.ErrMsg = text_;
        return true;
      case Field::kVersion:
        data.Version = text_;
        return true;
      case Field::kUrl:
        data.URL = text_;
        return true;
      case Field::kMd5:
        data.MD5 = text_;
        return true;
      case Field::kDescription:
        data.Description = text_;
        return true;
      case Field::kSignature:
        data.Signature = text_;
        return true;
      case Field::kPatch:
        data.Patch = text_;
        return true;
      case Field::kPatchFrom:
        data.PatchFrom = text_;
        return true;
      // An empty ErrCode after one of 5 sets the field back to 0. Two spaces are trimmed to
      // nothing, which parseInteger refuses.
      case Field::kErrCode: {
        // Only text of length zero counts as empty; white space alone does not.
        const auto value =
            text_.empty() ? std::optional<std::int64_t>(0) : parseInteger(trim(text_, kAsciiSpace));
        if (!value) return rejectValue("ErrCode", "a 64-bit decimal integer");
        record_.ErrCode = *value;
        return true;
      }
      case Field::kIsAssigned: {
        const auto value =
            text_.empty() ? std::optional<bool>(false) : parseBoolean(trim(text_, kAsciiSpace));
        if (!value) return rejectValue("IsAssigned", "a boolean");
        data.IsAssigned = *value;
        return true;
      }
      case Field::kNone:
        break;
    }
    return true;
  }

  // Returns false in every case so that store() can pass the result on; end() then stops the
  // parser.
  bool rejectValue(const char* element, const char* kind) {
    valueError_ = "cannot decode " + quoted(text_) + " in element " + element + " as " + kind;
    return false;
  }

  XML_Parser parser_;
  ResponseData& record_;
  int depth_ = 0;
  bool inData_ = false;
  Field field_ = Field::kNone;
  int fieldDepth_ = 0;
  std::string text_;
  bool rootClosed_ = false;
  std::optional<std::string> valueError_;
};

}  // namespace

Status decodeXmlAnswer(std::string_view body, ResponseData& record) {
  if (body.empty()) return fail("malformed XML body: empty body");
  // Owns the parser for the whole call, so it is freed on each return and outlives the reader that
  // borrows it.
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) return fail("cannot create an XML parser");
  return XmlAnswerReader(parser.get(), record).read(body);
}

}  // namespace ota
