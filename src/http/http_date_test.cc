#include "http/http_date.h"

#include <gtest/gtest.h>

namespace ota {
namespace {

TEST(HttpDateTest, ReadsTheThreeFormsAndNothingElse) {
  constexpr std::int64_t kNov6 = 784111777;  // 1994-11-06 08:49:37 UTC
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"Sun, 06 Nov 1994 08:49:38 GMT", kNov6 + 1},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"\"v1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpDateSeconds(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace ota
