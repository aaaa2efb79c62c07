/*
 * Runs JSON bodies through readAnswer and compares the records, failures and warnings that come
 * out. Most tests build Case entries, and checkCase sends each body twice: with status 200, where
 * a fault must fail the whole answer, and with status 404, where the same fault must cost one
 * warning line and leave what could be decoded. Wrong types and malformed text have separate tests
 * because they leave different records: a mismatch spares the other members, a syntax fault spares
 * none. The last test calls decodeJsonAnswer directly, as it needs a record that is already
 * filled.
 */
#include "agent/protocol/json_answer_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/protocol/answer_reading.h"

namespace ota {
namespace {

using namespace std::string_literals;

// The body is a std::string and not a C string, so that one with a NUL byte inside reaches the
// reader whole.
HttpResponse jsonAnswer(long status, std::string body) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Each body is given once with status 200 (record, or a failure whose message
// names `mentions`) and once with 404 (error record, and whether one warning
// line was written).
struct Case {
  const char* what;
  std::string body;
  std::optional<ResponseData> at200;
  // Read only when at200 is empty, so cases that expect a record pass an empty text here. It need
  // only occur somewhere in the message.
  const char* mentions;
  ResponseData at404;
  bool warned;
};

// An ASSERT that fails leaves only this function, so the caller's loop goes on with the next case;
// the trace tells which case a failure belongs to.
void checkCase(const Case& c) {
  SCOPED_TRACE(c.what);
  // Shared by both calls. It must still be empty after the first, so any text found at the end
  // comes from the 404 call.
  RecordingConsole diagnostics;
  const Result<Answer> ok = readAnswer(jsonAnswer(200, c.body), diagnostics);
  if (c.at200) {
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->record, *c.at200);
  } else {
    ASSERT_FALSE(ok.has_value());
    EXPECT_NE(ok.error().message.find(c.mentions), std::string::npos) << ok.error().message;
  }
  EXPECT_EQ(diagnostics.text(), "") << "no warnings below 400";

  const Result<Answer> error = readAnswer(jsonAnswer(404, c.body), diagnostics);
  ASSERT_TRUE(error.has_value()) << error.error().message;
  EXPECT_TRUE(error->isError());
  EXPECT_EQ(error->record, c.at404);
  if (c.warned) {
    EXPECT_NE(diagnostics.text().find(" Cannot unmarshal response body: "), std::string::npos);
    // One line break means one warning line, so nothing taken from the body may bring in a break
    // of its own.
    EXPECT_EQ(std::count(diagnostics.text().begin(), diagnostics.text().end(), '\n'), 1);
  } else {
    EXPECT_EQ(diagnostics.text(), "");
  }
}

const ResponseData kEmpty{};

// In the duplicate case the second data object names only version, so the record goes from version
// a, url u to version b, url u: the object is merged into the record, not put in its place.
// Signature and patch members of a wrong type count as unknown, so those cases expect a record at
// 200 and no warning.
TEST(JsonAnswer, DecodesMembersByKeyInDocumentOrder) {
  // The signature and patch members are not listed and keep their empty defaults, so equality also
  // proves that the decoder left them alone.
  const ResponseData full{{"1.1", "http://h/p", "md5x", "desc", true}, 3, "ok"};
  const Case cases[] = {
      {"every field",
       R"({"data":{"version":"1.1","url":"http://h/p","md5":"md5x","description":"desc",)"
       R"("is_assigned":true},"errCode":3,"errMsg":"ok"})",
       full, "", full, false},
      {"keys in other cases",
       R"({"Data":{"Version":"1.1","URL":"http://h/p","Md5":"md5x","DESCRIPTION":"desc",)"
       R"("Is_Assigned":true},"ErrCode":3,"ERRMSG":"ok"})",
       full, "", full, false},
      {"long s folds to s; dotless i matches nothing",
       "{\"data\":{\"ver\u017Fion\":\"a\",\"descr\u0131ption\":\"b\"},\"errm\u017Fg\":\"c\"}",
       ResponseData{{"a", "", "", "", false}, 0, "c"}, "",
       ResponseData{{"a", "", "", "", false}, 0, "c"}, false},
      {"escaped key", R"({"\u0065rrMsg":"m"})", ResponseData{{}, 0, "m"}, "",
       ResponseData{{}, 0, "m"}, false},
      {"white space between tokens", " {\n\t\"errCode\" : 7 ,\r\n \"data\" : { } } \n",
       ResponseData{{}, 7, ""}, "", ResponseData{{}, 7, ""}, false},
      {"errCode 7 in an error answer", R"({"errCode":7,"errMsg":"no such device"})",
       ResponseData{{}, 7, "no such device"}, "", ResponseData{{}, 7, "no such device"}, false},
      {"later duplicate wins; a second data updates what it names",
       R"({"errCode":1,"data":{"version":"a","url":"u"},"errCode":2,"data":{"version":"b"}})",
       ResponseData{{"b", "u", "", "", false}, 2, ""}, "",
       ResponseData{{"b", "u", "", "", false}, 2, ""}, false},
      {"null changes nothing", R"({"errMsg":"m","errMsg":null,"data":null,"errCode":null})",
       ResponseData{{}, 0, "m"}, "", ResponseData{{}, 0, "m"}, false},
      {"literal null", " null ", kEmpty, "", kEmpty, false},
      {"a signature text",
       R"({"data":{"version":"1","signature":"untrusted comment: a\r\nRUQ=\ntrusted c"}})",
       ResponseData{{"1", "", "", "", false, "untrusted comment: a\r\nRUQ=\ntrusted c"}, 0, ""}, "",
       ResponseData{{"1", "", "", "", false, "untrusted comment: a\r\nRUQ=\ntrusted c"}, 0, ""},
       false},
      {"a signature of another kind is passed over, as servers that know none may send",
       R"({"data":{"signature":{"file":"main.minisig"},"Signature":7,"version":"1"}})",
       ResponseData{{"1", "", "", "", false}, 0, ""}, "",
       ResponseData{{"1", "", "", "", false}, 0, ""}, false},
      {"a patch and the digest it applies to, keys in any case",
       R"({"data":{"version":"1","PATCH":"http://h/1.zst","Patch_From":"0123abcd"}})",
       ResponseData{{"1", "", "", "", false, "", "http://h/1.zst", "0123abcd"}, 0, ""}, "",
       ResponseData{{"1", "", "", "", false, "", "http://h/1.zst", "0123abcd"}, 0, ""}, false},
      {"patch members of another kind are passed over, whatever the server sends",
       R"({"data":{"patch":{"url":"p"},"patch_from":["x"],"Patch":null,"version":"1"}})",
       ResponseData{{"1", "", "", "", false}, 0, ""}, "",
       ResponseData{{"1", "", "", "", false}, 0, ""}, false},
      {"empty object", "{}", kEmpty, "", kEmpty, false},
      {"unknown members of any kind are skipped",
       R"({"x":{"a":[1,{"b":null},"]}"],"c":-1.5e+3},"data":{"more":[true,false],)"
       R"("version":"v","VERSIONS":"w"},"n":0})",
       ResponseData{{"v", "", "", "", false}, 0, ""}, "",
       ResponseData{{"v", "", "", "", false}, 0, ""}, false},
      {"string escapes", R"({"errMsg":"q\"b\\s\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00\u0000."})",
       ResponseData{{}, 0, "q\"b\\s/\b\f\n\r\té中😀\0."s}, "",
       ResponseData{{}, 0, "q\"b\\s/\b\f\n\r\té中😀\0."s}, false},
      {"unpaired surrogate escapes and bad UTF-8 become U+FFFD",
       "{\"errMsg\":\"\\ud800x|\\udc00|\\ud800\\u0041|\\ud800\\ud800\\udc00|\xff\xc0\xaf|"
       "\xe4\xb8\"}",
       ResponseData{
           {}, 0, "\uFFFDx|\uFFFD|\uFFFDA|\uFFFD\U00010000|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD"},
       "",
       ResponseData{
           {}, 0, "\uFFFDx|\uFFFD|\uFFFDA|\uFFFD\U00010000|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD"},
       false},
  };
  for (const Case& c : cases) checkCase(c);
}

// A mismatch is local: with the number 1.1 as version, Version stays empty but the url and errMsg
// after it still arrive.
TEST(JsonAnswer, WrongTypeFailsAnAnswerButOnlyEmptiesItsFieldInAnErrorAnswer) {
  // When two members mismatch, as url 5 and errMsg false do, the message must name data.url, the
  // one met first. For a body that is neither an object nor null it names the kind of value found.
  const Case cases[] = {
      {"version a number", R"({"data":{"version":1.1,"url":"u"},"errMsg":"m"})", std::nullopt,
       "data.version", ResponseData{{"", "u", "", "", false}, 0, "m"}, true},
      {"errCode as a string", R"({"errCode":"7","errMsg":"bad request"})", std::nullopt, "errCode",
       ResponseData{{}, 0, "bad request"}, true},
      {"data not an object", R"({"data":["1.1"],"errCode":5})", std::nullopt, "data",
       ResponseData{{}, 5, ""}, true},
      {"is_assigned not a boolean", R"({"data":{"is_assigned":1,"version":"v"}})", std::nullopt,
       "data.is_assigned", ResponseData{{"v", "", "", "", false}, 0, ""}, true},
      {"errMsg an object", R"({"errMsg":{"text":"x"},"errCode":9})", std::nullopt, "errMsg",
       ResponseData{{}, 9, ""}, true},
      {"the first mismatch is the one reported", R"({"data":{"url":5},"errMsg":false})",
       std::nullopt, "data.url", kEmpty, true},
      {"a mismatch keeps what an earlier duplicate set", R"({"errMsg":"a","errMsg":5})",
       std::nullopt, "errMsg", ResponseData{{}, 0, "a"}, true},
      {"top-level array", "[]", std::nullopt, "array", kEmpty, true},
      {"top-level string", R"("text")", std::nullopt, "string", kEmpty, true},
      {"top-level number", "7", std::nullopt, "number", kEmpty, true},
  };
  for (const Case& c : cases) checkCase(c);
}

TEST(JsonAnswer, ErrCodeTakesOnlySigned64BitIntegerLiterals) {
  struct IntegerCase {
    const char* literal;
    std::optional<std::int64_t> value;
  };
  // The 64-bit limits stand next to the values one beyond them. 7.0 and 1e2 are whole numbers in
  // value, but the way they are written rules them out.
  const IntegerCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"7.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E+2", std::nullopt},
      {"true", std::nullopt},
  };
  for (const IntegerCase& c : cases) {
    const std::string body = std::string(R"({"errMsg":"m","errCode":)") + c.literal + "}";
    if (c.value) {
      checkCase({c.literal, body, ResponseData{{}, *c.value, "m"}, "",
                 ResponseData{{}, *c.value, "m"}, false});
    } else {
      // ErrCode must stay 0, not be cut to the nearest limit, when the literal is too large;
      // errMsg must arrive all the same.
      checkCase({c.literal, body, std::nullopt, "errCode", ResponseData{{}, 0, "m"}, true});
    }
  }
}

TEST(JsonAnswer, MalformedBodyFailsAnAnswerAndLeavesTheErrorRecordEmpty) {
  // The object itself is one level, so 10000 arrays make 10001 levels and 9999 arrays make exactly
  // 10000, the deepest nesting accepted.
  const std::string tooDeep = R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  const std::string deepest = R"({"x":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  checkCase({"nesting of 10000 levels", deepest, kEmpty, "", kEmpty, false});

  // Several bodies carry a well-formed errCode 7 ahead of the fault. The expected record is empty
  // all the same, so a decoder that filled fields while still parsing would fail here.
  const char* const bodies[] = {
      "",
      " \n",
      R"({"errCode":7,"errMsg":"x")",  // truncated
      R"({"errCode":7,"errMsg":"x"} x)",
      R"({"errCode":7}{})",
      R"({"errCode":7,})",
      R"({'errCode':7})",
      R"({"errCode":07})",
      R"({"errCode":-})",
      R"({"errCode":1.})",
      R"({"errCode":.5})",
      R"({"errMsg":"tab	inside"})",
      R"({"errMsg":"\x"})",
      R"({"errMsg":"\u12g4"})",
      R"({"errMsg":"unterminated})",
      R"({"errMsg" "m"})",
      R"({"errMsg":tru})",
      R"({"errMsg":True})",
      R"({errMsg:"m"})",
      R"({"data":{"version":"v"})",
      R"({"x":[1,2}})",
      R"({"x":[1,]})",
      R"(nul)",
  };
  for (const char* body : bodies) {
    checkCase({body, body, std::nullopt, "malformed JSON body", kEmpty, true});
  }
  // Kept out of the table because a const char* would end at the NUL. The s suffix keeps all 14
  // bytes: 13 of the object and the NUL.
  checkCase({"NUL after the object", "{\"errCode\":7}\0"s, std::nullopt, "malformed JSON body",
             kEmpty, true});
  checkCase({"nesting deeper than 10000 levels", tooDeep, std::nullopt, "nesting", kEmpty, true});
}

TEST(JsonAnswer, DecodingIntoAFilledRecordKeepsItOnMalformedInput) {
  // ErrCode 4 and version v differ from the 9 and w in the body, so a partial update would show.
  ResponseData record{{"v", "u", "m", "d", true}, 4, "e"};
  const ResponseData before = record;
  // The outer object's closing brace is left out. The text is 35 bytes long, so offset 35 in the
  // message is the position just after the last byte.
  const Status decoded = decodeJsonAnswer(R"({"errCode":9,"data":{"version":"w"})", record);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "malformed JSON body: unexpected end of input at offset 35");
  EXPECT_EQ(record, before);
}

}  // namespace
}  // namespace ota
