/*
 * Runs XML bodies through readAnswer and compares the records, failures and warnings that come
 * out. checkCase sends each body with status 200, where a fault must fail the answer, and with
 * status 404, where it must leave one warning line and a partly filled record. Unlike the JSON
 * decoder, this one stops at the first bad value and keeps the fields stored before it. Many
 * bodies therefore place one field ahead of the fault and another behind it, and expect only the
 * first.
 */
#include "agent/protocol/xml_answer_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/protocol/answer_reading.h"

namespace ota {
namespace {

// Each body is given once with status 200 (record, or a failure whose message
// names `mentions`) and once with 404 (error record, and whether one warning
// line was written).
struct Case {
  const char* what;
  std::string body;
  std::optional<ResponseData> at200;
  // Compared only when at200 is empty; cases that decode leave it empty.
  const char* mentions;
  ResponseData at404;
  bool warned;
};

void checkCase(const Case& c) {
  SCOPED_TRACE(c.what);
  // Shared by both calls and checked between them, so text found at the end can come only from the
  // 404 call.
  RecordingConsole diagnostics;
  const HttpResponse ok{200, {{"Content-Type", "application/xml; charset=utf-8"}}, c.body};
  const Result<Answer> answer = readAnswer(ok, diagnostics);
  if (c.at200) {
    // Returns from this function on failure, since the next line dereferences the answer; the
    // caller's loop still runs the other cases.
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->record, *c.at200);
  } else {
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().message.find(c.mentions), std::string::npos) << answer.error().message;
  }
  EXPECT_EQ(diagnostics.text(), "");

  // Uses text/xml where the call above uses application/xml with a charset, so both labels must
  // lead to the XML decoder.
  const HttpResponse notFound{404, {{"Content-Type", "text/xml"}}, c.body};
  const Result<Answer> error = readAnswer(notFound, diagnostics);
  ASSERT_TRUE(error.has_value()) << error.error().message;
  EXPECT_TRUE(error->isError());
  EXPECT_EQ(error->record, c.at404);
  if (c.warned) {
    EXPECT_NE(diagnostics.text().find(" Cannot unmarshal response body: "), std::string::npos);
    // A line break quoted raw from the body would raise this count to 2.
    EXPECT_EQ(std::count(diagnostics.text().begin(), diagnostics.text().end(), '\n'), 1);
  } else {
    EXPECT_EQ(diagnostics.text(), "");
  }
}

// Cases whose body decodes without fault give the same record for both statuses.
Case decodes(const char* what, std::string body, const ResponseData& record) {
  // The text to look for stays empty because at200 holds a record and no failure message is
  // compared.
  return {what, std::move(body), record, "", record, false};
}

// Position counts as much as name: a Version directly under the root, or inside an element nested
// in Data, fills nothing.
TEST(XmlAnswer, FillsFieldsFromTheRootsChildrenByExactName) {
  const ResponseData full{{"1.1", "http://h/p?a=1&b=2", "md5x", "desc", true}, 3, "ok"};
  // In the repeated elements case ErrCode is 5 and then empty, and an empty element means 0, so
  // the record ends with 0. The second Data names only Version, so URL keeps u from the first. In
  // the case on own text, 1.<i>x</i>2 gives 1.2: the text on both sides of the nested element is
  // joined and the x is dropped.
  const Case cases[] = {
      decodes("every field, any root name",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- answer --><whatever>"
              "<Data><Version>1.1</Version><URL>http://h/p?a=1&amp;b=2</URL><MD5>md5x</MD5>"
              "<Description>desc</Description><IsAssigned>true</IsAssigned></Data>"
              "<ErrCode>3</ErrCode><ErrMsg>ok</ErrMsg></whatever>",
              full),
      decodes("names in another case are other elements",
              "<r><data><Version>1</Version></data><Data><version>2</version></Data>"
              "<errcode>5</errcode><ERRMSG>m</ERRMSG></r>",
              ResponseData{}),
      decodes("field elements elsewhere are skipped",
              "<r><Version>a</Version><Data><x><Version>b</Version></x><ErrMsg>c</ErrMsg></Data>"
              "<Other><Data><Version>d</Version></Data><ErrCode>4</ErrCode></Other></r>",
              ResponseData{}),
      decodes("own text only: CDATA in, nested elements out, white space kept",
              "<r><ErrMsg> a <![CDATA[<b>&]]><x>skip<y>deeper</y></x> c </ErrMsg>"
              "<Data><Version><!-- v -->1.<i>x</i>2</Version></Data></r>",
              ResponseData{{"1.2", "", "", "", false}, 0, " a <b>& c "}),
      decodes("repeated elements: the later wins, a second Data updates what it names",
              "<r><ErrMsg>a</ErrMsg><Data><Version>1</Version><URL>u</URL></Data>"
              "<ErrMsg>b</ErrMsg><Data><Version>2</Version></Data><ErrCode>5</ErrCode>"
              "<ErrCode></ErrCode></r>",
              ResponseData{{"2", "u", "", "", false}, 0, "b"}),
      decodes("white space around numbers and booleans",
              "<r><ErrCode>\n -12\t</ErrCode><Data><IsAssigned> T </IsAssigned></Data></r>",
              ResponseData{{"", "", "", "", true}, -12, ""}),
      decodes("empty elements give empty values",
              "<r><Data><IsAssigned/><Version/></Data><ErrCode/><ErrMsg></ErrMsg></r>",
              ResponseData{}),
      decodes("nothing after the root element is read",
              "<r><ErrMsg>m</ErrMsg></r><ErrMsg>n</ErrMsg> junk <<<", ResponseData{{}, 0, "m"}),
      decodes("an empty root", "<r/>", ResponseData{}),
      decodes("a patch and the digest it applies to",
              "<r><Data><Version>1</Version><Patch>http://h/p?a=1&amp;b=2</Patch>"
              "<PatchFrom>0123abcd</PatchFrom><patch>x</patch></Data></r>",
              ResponseData{{"1", "", "", "", false, "", "http://h/p?a=1&b=2", "0123abcd"}, 0, ""}),
      decodes("a signature file's lines; XML reads a CRLF as LF",
              "<r><Data><Version>1</Version><Signature>untrusted comment: a\r\nRUQ=\n"
              "trusted comment: ota-agent release 1\nAA==\n</Signature></Data></r>",
              ResponseData{{"1", "", "", "", false,
                            "untrusted comment: a\nRUQ=\n"
                            "trusted comment: ota-agent release 1\nAA==\n"},
                           0,
                           ""}),
  };
  for (const Case& c : cases) checkCase(c);
}

TEST(XmlAnswer, ParsesIntegersAndBooleans) {
  struct ValueCase {
    const char* text;
    std::optional<std::int64_t> errCode;
  };
  // The two 64-bit limits must pass and 9223372036854775808, one above the upper limit, must not.
  // "+5" and "+-1" belong together: a plus is accepted before a digit but not before a minus sign.
  // "1 2" shows that only surrounding white space is removed.
  const ValueCase integers[] = {
      {"0", 0},
      {"+5", 5},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"  ", std::nullopt},    // white space alone is not empty content
      {"1\n2", std::nullopt},  // the warning quoting it stays one line
  };
  for (const ValueCase& c : integers) {
    // ErrMsg stands before the tested value and Version after it, so the record shows whether
    // decoding went on past ErrCode.
    const std::string body = std::string("<r><ErrMsg>m</ErrMsg><ErrCode>") + c.text +
                             "</ErrCode><Data><Version>v</Version></Data></r>";
    if (c.errCode) {
      // Version v in the expected record proves that an accepted number does not end decoding.
      checkCase(decodes(c.text, body, ResponseData{{"v", "", "", "", false}, *c.errCode, "m"}));
    } else {
      // The failure ends decoding: ErrMsg before it stays, Version after it is not read.
      checkCase({c.text, body, std::nullopt, "ErrCode", ResponseData{{}, 0, "m"}, true});
    }
  }

  struct BooleanCase {
    const char* text;
    std::optional<bool> value;
  };
  // The spellings are a fixed list and not a comparison that ignores case, so TRUE and True pass
  // while tRUE fails. A single space is refused although an empty element would mean false.
  const BooleanCase booleans[] = {
      {"1", true},           {"t", true},
      {"T", true},           {"TRUE", true},
      {"true", true},        {"True", true},
      {"0", false},          {"f", false},
      {"F", false},          {"FALSE", false},
      {"false", false},      {"False", false},
      {"yes", std::nullopt}, {"tRUE", std::nullopt},
      {"2", std::nullopt},   {" ", std::nullopt},
  };
  for (const BooleanCase& c : booleans) {
    // URL comes before the tested value and ErrMsg after it, so a refused value must leave URL as
    // u and ErrMsg empty.
    const std::string body = std::string("<r><Data><URL>u</URL><IsAssigned>") + c.text +
                             "</IsAssigned></Data><ErrMsg>m</ErrMsg></r>";
    if (c.value) {
      checkCase(decodes(c.text, body, ResponseData{{"", "u", "", "", *c.value}, 0, "m"}));
    } else {
      checkCase({c.text, body, std::nullopt, "IsAssigned",
                 ResponseData{{"", "u", "", "", false}, 0, ""}, true});
    }
  }
}

TEST(XmlAnswer, MalformedBodyFailsAndKeepsWhatWasFilledBefore) {
  // A field is stored when its end tag is read. In the body that is cut short both ErrMsg and
  // Version were closed, so m and v remain. With the mismatched tag ErrCode was closed and keeps
  // 7, but ErrMsg never was, so its m is lost.
  const Case cases[] = {
      {"empty body", "", std::nullopt, "malformed XML body", ResponseData{}, true},
      {"not XML", "hello", std::nullopt, "malformed XML body", ResponseData{}, true},
      {"JSON under an XML label", R"({"errCode":7})", std::nullopt, "malformed XML body",
       ResponseData{}, true},
      {"cut short", "<r><ErrMsg>m</ErrMsg><Data><Version>v</Version>", std::nullopt,
       "malformed XML body", ResponseData{{"v", "", "", "", false}, 0, "m"}, true},
      {"mismatched tag", "<r><ErrCode>7</ErrCode><ErrMsg>m</Errmsg></r>", std::nullopt,
       "mismatched tag", ResponseData{{}, 7, ""}, true},
      {"undefined entity", "<r><ErrMsg>&nbsp;</ErrMsg></r>", std::nullopt, "malformed XML body",
       ResponseData{}, true},
  };
  for (const Case& c : cases) checkCase(c);
}

}  // namespace
}  // namespace ota
