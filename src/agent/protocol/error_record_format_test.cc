/*
 * Compares formatErrorRecord's output with exact strings, from an empty record to one full of
 * special characters.
 */
#include "agent/protocol/error_record_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace ota {
namespace {

TEST(FormatErrorRecord, WritesEveryFieldInOrderSeparatedBySpaces) {
  struct Case {
    ResponseData record;
    std::string expected;
  };
  // The smallest 64-bit value has no positive counterpart, so it would expose formatting that
  // negates first. In the last row the empty URL shows as two spaces in a row.
  const Case cases[] = {
      {{}, "&{{    false} 0 }"},
      {{{"1.1", "http://h/p", "0123456789abcdef0123456789abcdef", "fix", true}, 7, "not found"},
       "&{{1.1 http://h/p 0123456789abcdef0123456789abcdef fix true} 7 not found}"},
      {{{}, -42, ""}, "&{{    false} -42 }"},
      {{{}, std::numeric_limits<std::int64_t>::min(), "x"},
       "&{{    false} -9223372036854775808 x}"},
      // Texts go out as they are: no quotes, no escaping.
      {{{"a b", "", "\"q\"", "行\n", false}, 0, "{}"}, "&{{a b  \"q\" 行\n false} 0 {}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatErrorRecord(c.record), c.expected);
  }
}

}  // namespace
}  // namespace ota
