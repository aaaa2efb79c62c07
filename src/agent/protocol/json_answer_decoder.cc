#include "agent/protocol/json_answer_decoder.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/case_fold.h"
#include "agent/protocol/utf8_text.h"
#include "hex.h"

namespace ota {
namespace {

// Deeper nesting than this is refused as malformed, so a hostile body cannot
// make the decoder use unbounded memory.
constexpr std::size_t kMaxNesting = 10000;

enum class ValueKind { kObject, kArray, kString, kNumber, kBoolean, kNull, kInvalid };

// Gives the word used in type mismatch messages. The switch has no default, so a compiler can warn
// when a new enumerator is left out.
const char* kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kObject:
      return "object";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kString:
      return "string";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kBoolean:
      return "boolean";
    case ValueKind::kNull:
      return "null";
    case ValueKind::kInvalid:
      break;
  }
  return "invalid value";
}

// One pass of recursive descent over the body: checks the syntax of the whole
// text and applies members to a working copy of the record as it goes. The
// caller keeps that copy only when the whole body turned out well-formed.
class Decoder {
 public:
  // Keeps a view, not a copy, so the text must outlive the decoder.
  explicit Decoder(std::string_view text) : text_(text) {}

  // False on a syntax error (see syntaxError()).
  bool decodeDocument(ResponseData& record) {
    skipWhitespace();
    if (text_.empty()) {
      syntaxError_ = "malformed JSON body: empty body";
      return false;
    }
    // kindAhead reads the byte at the cursor, so the end has to be ruled out first; a body of
    // white space alone stops here.
    if (atEnd()) return failSyntax("unexpected end of input");
    const ValueKind kind = kindAhead();
    if (kind == ValueKind::kObject) {
      if (!decodeRecord(record)) return false;
    } else if (kind == ValueKind::kNull) {
      if (!readLiteral("null")) return false;
    } else {
      // Skipping comes before noting the mismatch, so a top-level value that is itself malformed
      // is reported as a syntax error. At depth 0 nothing surrounds the value.
      if (!skipValue(0)) return false;
      typeMismatch(std::string("cannot decode ") + kindName(kind) +
                   " into the answer record, which is an object");
    }
    skipWhitespace();
    // One value is the whole body: {"errCode":7}{} fails here at offset 13, although its first
    // object was already decoded into the working copy.
    if (!atEnd()) return failUnexpected("after the top-level value");
    return true;
  }

  const std::string& syntaxError() const { return syntaxError_; }
  const std::optional<std::string>& firstTypeError() const { return firstTypeError_; }

 private:
  enum class RecordField { kNone, kData, kErrCode, kErrMsg };
  enum class DataField {
    kNone,
    kVersion,
    kUrl,
    kMd5,
    kDescription,
    kIsAssigned,
    kSignature,
    kPatch,
    kPatchFrom
  };

  // Keys arrive with their escapes decoded and are folded before comparison, so the names compared
  // against must be written in lower case.
  static RecordField recordField(std::string_view key) {
    const std::string folded = foldToAsciiLower(key);
    if (folded == "data") return RecordField::kData;
    if (folded == "errcode") return RecordField::kErrCode;
    if (folded == "errmsg") return RecordField::kErrMsg;
    return RecordField::kNone;
  }

  static DataField dataField(std::string_view key) {
    const std::string folded = foldToAsciiLower(key);
    if (folded == "version") return DataField::kVersion;
    if (folded == "url") return DataField::kUrl;
    if (folded == "md5") return DataField::kMd5;
    if (folded == "description") return DataField::kDescription;
    if (folded == "is_assigned") return DataField::kIsAssigned;
    if (folded == "signature") return DataField::kSignature;
    if (folded == "patch") return DataField::kPatch;
    if (folded == "patch_from") return DataField::kPatchFrom;
    return DataField::kNone;
  }

  // The 1 passed to the readers is the depth of a member's value, which sits inside the record's
  // own object. Members of data get 2.
  bool decodeRecord(ResponseData& record) {
    return decodeObject([&](const std::string& key) {
      switch (recordField(key)) {
        case RecordField::kData:
          return decodeData(record.Data);
        case RecordField::kErrCode:
          return decodeInteger(record.ErrCode, "errCode", 1);
        case RecordField::kErrMsg:
          return decodeText(record.ErrMsg, "errMsg", 1);
        case RecordField::kNone:
          break;
      }
      return skipValue(1);
    });
  }

  bool decodeData(AnswerData& data) {
    const ValueKind kind = kindAhead();
    if (kind == ValueKind::kNull) return readLiteral("null");
    if (kind != ValueKind::kObject) return mismatchedValue(kind, "data", "object", 1);
    return decodeObject([&](const std::string& key) {
      switch (dataField(key)) {
        case DataField::kVersion:
          return decodeText(data.Version, "data.version", 2);
        case DataField::kUrl:
          return decodeText(data.URL, "data.url", 2);
        case DataField::kMd5:
          return decodeText(data.MD5, "data.md5", 2);
        case DataField::kDescription:
          return decodeText(data.Description, "data.description", 2);
        case DataField::kIsAssigned:
          return decodeBoolean(data.IsAssigned, "data.is_assigned", 2);
        // Servers that know nothing of signatures or patches may send anything here.
        case DataField::kSignature:
          return decodeOptionalText(data.Signature, "data.signature");
        case DataField::kPatch:
          return decodeOptionalText(data.Patch, "data.patch");
        case DataField::kPatchFrom:
          return decodeOptionalText(data.PatchFrom, "data.patch_from");
        case DataField::kNone:
          break;
      }
      return skipValue(2);
    });
  }

  // Reads an object at the cursor, handing each member's key to decodeMember
  // with the cursor on the member's value.
  template <typename MemberDecoder>
  bool decodeObject(MemberDecoder&& decodeMember) {
    ++pos_;  // '{'
    skipWhitespace();
    // The empty object is settled here, before the loop. Inside the loop a key must follow each
    // comma, so {"errCode":7,} is refused.
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    for (;;) {
      if (!readKey(key)) return false;
      // decodeMember must consume exactly the member's value, since the next byte apart from white
      // space has to be a comma or the closing brace.
      if (!decodeMember(key)) return false;
      skipWhitespace();
      if (atEnd()) return failSyntax("unexpected end of input");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return failUnexpected("after an object member");
      ++pos_;
    }
  }

  // depth: the nesting around the value, for the nesting bound.
  bool decodeText(std::string& field, const char* path, std::size_t depth) {
    const ValueKind kind = kindAhead();
    if (kind == ValueKind::kNull) return readLiteral("null");
    if (kind != ValueKind::kString) return mismatchedValue(kind, path, "string", depth);
    // Read into a local first, so the field changes only once the whole string has been read.
    std::string value;
    if (!readString(value)) return false;
    field = std::move(value);
    return true;
  }

  // A text member of data that a value of another type leaves alone.
  bool decodeOptionalText(std::string& field, const char* path) {
    if (kindAhead() != ValueKind::kString) return skipValue(2);
    return decodeText(field, path, 2);
  }

  bool decodeBoolean(bool& field, const char* path, std::size_t depth) {
    const ValueKind kind = kindAhead();
    if (kind == ValueKind::kNull) return readLiteral("null");
    if (kind != ValueKind::kBoolean) return mismatchedValue(kind, path, "boolean", depth);
    // kindAhead reports a boolean on the first letter alone, t or f; readLiteral then checks the
    // full word, so tru fails as a syntax error.
    const bool value = peek() == 't';
    if (!readLiteral(value ? "true" : "false")) return false;
    field = value;
    return true;
  }

  bool decodeInteger(std::int64_t& field, const char* path, std::size_t depth) {
    const ValueKind kind = kindAhead();
    if (kind == ValueKind::kNull) return readLiteral("null");
    if (kind != ValueKind::kNumber) return mismatchedValue(kind, path, "64-bit integer", depth);
    std::string_view literal;
    if (!readNumber(literal)) return false;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // from_chars stops at the first character that cannot belong to an integer, so 7.0 yields 7
    // with the end pointer on the dot and 1e2 stops at the e; the second test catches both.
    // 9223372036854775808 is one above the largest value and gives a range error instead.
    if (error != std::errc() || end != literal.data() + literal.size()) {
      typeMismatch("cannot decode number " + std::string(literal) + " into field " + path +
                   " of type 64-bit integer");
      // The number is valid JSON, so the pass goes on and the field keeps its value.
      return true;
    }
    field = value;
    return true;
  }

  // Skips a value of the wrong type for its field (it must still be
  // well-formed) and notes the mismatch. depth: nesting around the value.
  bool mismatchedValue(ValueKind kind, const char* path, const char* fieldType, std::size_t depth) {
    // An invalid kind fails in skipValue, so a mismatch is recorded only for well-formed values.
    if (!skipValue(depth)) return false;
    typeMismatch(std::string("cannot decode ") + kindName(kind) + " into field " + path +
                 " of type " + fieldType);
    return true;
  }

  void typeMismatch(std::string message) {
    // Later mismatches are dropped, because the failure names the first one in document order.
    if (!firstTypeError_) firstTypeError_ = std::move(message);
  }

  // Checks and skips any value, without recursion. depth: nesting around it.
  bool skipValue(std::size_t depth) {
    std::vector<char> open;  // the closers still awaited
    std::string scratch;
    // Each turn reads one value, then closes or continues the containers around it. In
    // [1,{"b":null}] the stack holds ] while 1 is read, gains } at the brace, and loses both after
    // null; the value is finished when the stack is empty.
    for (;;) {
      // A value is expected here.
      skipWhitespace();
      if (atEnd()) return failSyntax("unexpected end of input");
      // Turns false when a non-empty container has just been opened, as its first value comes next
      // and nothing can be closed yet.
      bool valueDone = true;
      switch (kindAhead()) {
        case ValueKind::kObject:
        case ValueKind::kArray: {
          // Counts the levels around the value, those opened here and the new one. With depth 1,
          // the 9999th nested array gives 1 + 9998 + 1 = 10000 and passes; one more is refused.
          if (depth + open.size() + 1 > kMaxNesting) return failSyntax("nesting too deep");
          const bool isObject = peek() == '{';
          ++pos_;
          open.push_back(isObject ? '}' : ']');
          skipWhitespace();
          // An empty container closes at once. After a comma this test is not reached, so the
          // bracket in [1,] is read as a value and refused.
          if (!atEnd() && peek() == open.back()) {
            ++pos_;
            open.pop_back();
          } else {
            valueDone = false;
            if (isObject && !readKey(scratch)) return false;
          }
          break;
        }
        case ValueKind::kString:
          if (!readString(scratch)) return false;
          break;
        case ValueKind::kNumber: {
          std::string_view literal;
          if (!readNumber(literal)) return false;
          break;
        }
        case ValueKind::kBoolean:
          if (!readLiteral(peek() == 't' ? "true" : "false")) return false;
          break;
        case ValueKind::kNull:
          if (!readLiteral("null")) return false;
          break;
        case ValueKind::kInvalid:
          return failUnexpected("where a value was expected");
      }
      if (!valueDone) continue;
      // After a value: close what ends here, or go on after a comma.
      for (;;) {
        if (open.empty()) return true;
        skipWhitespace();
        if (atEnd()) return failSyntax("unexpected end of input");
        if (peek() == open.back()) {
          ++pos_;
          open.pop_back();
          // The container just closed was itself a value, so the same checks now apply to the one
          // around it.
          continue;
        }
        if (peek() != ',') {
          return failUnexpected(open.back() == '}' ? "after an object member"
                                                   : "after an array element");
        }
        ++pos_;
        // In an object the next key is read here, so that the outer loop finds the cursor on a
        // value in objects and arrays alike.
        if (open.back() == '}' && !readKey(scratch)) return false;
        break;
      }
    }
  }

  // Reads `"key" :` and leaves the cursor before the member's value.
  bool readKey(std::string& key) {
    skipWhitespace();
    if (atEnd()) return failSyntax("unexpected end of input");
    if (peek() != '"') return failUnexpected("where an object key was expected");
    if (!readString(key)) return false;
    skipWhitespace();
    if (atEnd()) return failSyntax("unexpected end of input");
    if (peek() != ':') return failUnexpected("after an object key");
    ++pos_;
    skipWhitespace();
    // Callers go straight on to kindAhead, which needs a byte to look at.
    if (atEnd()) return failSyntax("unexpected end of input");
    return true;
  }

  bool readString(std::string& out) {
    // Callers pass the same string again for each key, so the old text has to go first.
    out.clear();
    ++pos_;  // opening quote
    for (;;) {
      if (atEnd()) return failSyntax("unexpected end of input inside a string");
      // Plain char may be signed; as an unsigned char, a byte from 0x80 up is not mistaken for a
      // control character below 0x20.
      const auto byte = static_cast<unsigned char>(peek());
      if (byte == '"') {
        ++pos_;
        return true;
      }
      if (byte == '\\') {
        if (!readEscape(out)) return false;
      } else if (byte < 0x20) {
        return failUnexpected("inside a string");
      } else if (byte < 0x80) {
        out += static_cast<char>(byte);
        ++pos_;
      } else if (const std::size_t length = utf8SequenceLength(text_, pos_); length == 0) {
        out += kReplacementCharacter;
        ++pos_;
      } else {
        out += text_.substr(pos_, length);
        pos_ += length;
      }
    }
  }

  bool readEscape(std::string& out) {
    ++pos_;  // backslash
    if (atEnd()) return failSyntax("unexpected end of input inside a string");
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        // Steps back onto the offending character, so that the message shows it and gives its
        // offset.
        --pos_;
        return failUnexpected("in a string escape");
    }
    char32_t unit = 0;
    if (!readHex4(unit)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate counts only with a low one escaped right after it;
      // otherwise it stands alone and what follows is read on its own.
      char32_t low = 0;
      if (peekHexEscape(low) && low >= 0xDC00 && low <= 0xDFFF) {
        // Skips the six characters of the low escape, which peekHexEscape looked at without moving
        // the cursor.
        pos_ += 6;
        // Each half carries ten bits above 0x10000. For D83D and DE00: 0x3D shifted left by ten is
        // 0xF400, plus 0x200, plus 0x10000 gives U+1F600.
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      out += kReplacementCharacter;
      return true;
    }
    // A low half seen here has no high one before it, since a proper pair is consumed together
    // above.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacementCharacter;
      return true;
    }
    appendUtf8(out, unit);
    return true;
  }

  // Adds to what unit already holds, so the caller passes 0. The digits 00e9 give 14 * 16 + 9 =
  // 233, which is U+00E9.
  bool readHex4(char32_t& unit) {
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return failSyntax("unexpected end of input inside a string");
      const int digit = hexValue(peek());
      if (digit < 0) return failUnexpected("in a \\u escape");
      unit = unit * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return true;
  }

  // Whether a complete \uXXXX follows the cursor; its value in unit.
  bool peekHexEscape(char32_t& unit) const {
    // The cursor never passes the end of the text, so the subtraction cannot wrap around.
    if (text_.size() - pos_ < 6 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
    unit = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int digit = hexValue(text_[i]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool readNumber(std::string_view& literal) {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero ends the integer part. In 07 the literal is just 0, and the 7 is then refused
    // by whoever reads the next token.
    if (!atEnd() && peek() == '0') {
      ++pos_;
    } else if (!readDigits()) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!readDigits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!readDigits()) return false;
    }
    // The literal is a view into the body, sign, fraction and exponent included.
    literal = text_.substr(start, pos_ - start);
    return true;
  }

  // One or more decimal digits.
  bool readDigits() {
    if (atEnd()) return failSyntax("unexpected end of input inside a number");
    if (!isDigit(peek())) return failUnexpected("in a number");
    while (!atEnd() && isDigit(peek())) ++pos_;
    return true;
  }

  // Compares the characters directly: std::isdigit is undefined for negative char values, which
  // bytes above 0x7F can be.
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool readLiteral(std::string_view word) {
    for (char expected : word) {
      if (atEnd()) return failSyntax("unexpected end of input inside a literal");
      if (peek() != expected) return failUnexpected("in a literal");
      ++pos_;
    }
    return true;
  }

  // Decides by one byte and does not move the cursor, which must not be at the end.
  ValueKind kindAhead() const {
    switch (peek()) {
      case '{':
        return ValueKind::kObject;
      case '[':
        return ValueKind::kArray;
      case '"':
        return ValueKind::kString;
      case 't':
      case 'f':
        return ValueKind::kBoolean;
      case 'n':
        return ValueKind::kNull;
      case '-':
        return ValueKind::kNumber;
      default:
        return isDigit(peek()) ? ValueKind::kNumber : ValueKind::kInvalid;
    }
  }

  void skipWhitespace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  bool failSyntax(const std::string& what) {
    // The offset counts bytes from the start of the body, so the cursor must still stand on the
    // fault when this is called.
    syntaxError_ = "malformed JSON body: " + what + " at offset " + std::to_string(pos_);
    return false;
  }

  // Reads the byte at the cursor, so callers rule out the end of input first. Bytes that are not
  // printable ASCII are shown in hex.
  bool failUnexpected(const char* where) {
    const auto byte = static_cast<unsigned char>(peek());
    std::string shown;
    if (byte >= 0x20 && byte < 0x7F) {
      shown = std::string("character '") + static_cast<char>(byte) + "'";
    } else {
      shown = "byte 0x";
      appendHexByte(shown, byte);
    }
    return failSyntax("unexpected " + shown + " " + where);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string syntaxError_;
  std::optional<std::string> firstTypeError_;
};

}  // namespace

Status decodeJsonAnswer(std::string_view body, ResponseData& record) {
  Decoder decoder(body);
  // Starts from the caller's values, so fields the body does not mention keep them.
  ResponseData decoded = record;
  if (!decoder.decodeDocument(decoded)) return fail(decoder.syntaxError());
  // The record is replaced before a type mismatch is returned, so a failed status can come with a
  // changed record. Only a syntax error leaves it untouched.
  record = std::move(decoded);
  if (decoder.firstTypeError()) return fail(*decoder.firstTypeError());
  return {};
}

}  // namespace ota
