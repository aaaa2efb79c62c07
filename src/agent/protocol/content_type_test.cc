/*
 * Runs one table of header values through classifyContentType, covering letter case, parameters,
 * suffixes and word order.
 */
#include "agent/protocol/content_type.h"

#include <gtest/gtest.h>

namespace ota {
namespace {

TEST(ClassifyContentType, PicksTheDecoderFromTheMediaType) {
  struct Case {
    const char* value;
    BodyFormat format;
  };
  // The rows giving kNone each lack one condition: image/json has the word but no accepted type,
  // application/octet-stream the type but no word. The long s row relies on the compiler encoding
  // narrow literals as UTF-8, because folding compares those bytes.
  const Case cases[] = {
      {"application/json", BodyFormat::kJson},
      {"application/json; charset=utf-8", BodyFormat::kJson},
      {"application/problem+json", BodyFormat::kJson},
      {"APPLICATION/JSON", BodyFormat::kJson},
      {"Text/Json", BodyFormat::kJson},
      {"text/x-json", BodyFormat::kJson},
      {"application/vnd.api+json; charset=utf-8", BodyFormat::kJson},
      {"application/j\u017Fon", BodyFormat::kJson},  // long s folds to s
      {"application/xml", BodyFormat::kXml},
      {"text/xml; charset=utf-8", BodyFormat::kXml},
      {"application/atom+XML", BodyFormat::kXml},
      {"application/xml+json", BodyFormat::kJson},  // JSON is tried first
      {"text/html", BodyFormat::kNone},
      {"text/plain", BodyFormat::kNone},
      {"", BodyFormat::kNone},
      {"json", BodyFormat::kNone},                // no type before it
      {"json; application/", BodyFormat::kNone},  // json before the type
      {"image/json", BodyFormat::kNone},
      {"application/octet-stream", BodyFormat::kNone},
      {"multipart/form-data; boundary=text/json", BodyFormat::kJson},  // anywhere in the value
  };
  for (const Case& c : cases) {
    // The value is printed on failure because the formats alone would not tell which row broke;
    // the remaining rows still run.
    EXPECT_EQ(classifyContentType(c.value), c.format) << c.value;
  }
}

}  // namespace
}  // namespace ota
