/*
 * Runs CookieBound through sequences of requests and compares the lines it keeps, then checks how
 * cookie names are read from request headers and Set-Cookie values. A sequence shares one
 * CookieBound, because its decisions rest on what earlier calls recorded.
 */
#include "http/cookie_bound.h"

#include <gtest/gtest.h>

namespace ota {
namespace {

// A cookie for 127.0.0.1, path "/", as libcurl lists it.
std::string cookie(const std::string& name, const std::string& value = "v") {
  return "127.0.0.1\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value;
}

// One call of keep: its two arguments and the answer expected.
struct Request {
  std::vector<std::string> store;  // after the answer, oldest first
  std::vector<std::string> used;   // names the request carried or its answer set
  std::optional<std::vector<std::string>> kept = std::nullopt;  // nullopt: all stay
};

TEST(CookieBound, WithinItsBoundsTheStoreStaysAsItIs) {
  // The byte bound is exactly three of these lines, so the last call reaches both bounds and shows
  // that reaching them drops nothing.
  CookieBound bound({.count = 3, .bytes = 3 * cookie("a").size()});
  EXPECT_EQ(bound.keep({}, {}), std::nullopt);
  EXPECT_EQ(bound.keep({cookie("a")}, {}), std::nullopt);
  EXPECT_EQ(bound.keep({cookie("a"), cookie("b"), cookie("c")}, {"a"}), std::nullopt);
}

// In the session case, request 3 brings five cookies against a count of 4: j1 and j2 were both
// last used by request 2, and j1, the older, goes. Request 4 brings six: j2 (last used by 2) and
// j3 (by 3) go, while j4, as old as j3's request, stays because it was used again.
TEST(CookieBound, BeyondItsBoundsTheLeastRecentlyUsedGoFirst) {
  // Cookies with a one-letter name and the default value all have this length, so a bound of 3 *
  // size holds exactly three.
  const size_t size = cookie("a").size();
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    CookieLimits limits;
    std::vector<Request> requests;
  } cases[] = {
      {"over the count, the oldest go",
       {.count = 3, .bytes = 1 << 20},
       {{{cookie("a"), cookie("b"), cookie("c")}, {}},
        {{cookie("a"), cookie("b"), cookie("c"), cookie("d"), cookie("e")},
         {},
         Lines{cookie("c"), cookie("d"), cookie("e")}}}},
      {"over the bytes, the oldest go until the rest fit",
       {.count = 50, .bytes = 3 * size},
       {{{cookie("a"), cookie("b"), cookie("c"), cookie("d")},
         {},
         Lines{cookie("b"), cookie("c"), cookie("d")}}}},
      {"a cookie set once and sent with every request outlives new ones",
       {.count = 4, .bytes = 1 << 20},
       {{{cookie("session")}, {}},
        {{cookie("session"), cookie("j1"), cookie("j2")}, {"session"}},
        {{cookie("session"), cookie("j1"), cookie("j2"), cookie("j3"), cookie("j4")},
         {"session"},
         Lines{cookie("session"), cookie("j2"), cookie("j3"), cookie("j4")}},
        {{cookie("session"), cookie("j2"), cookie("j3"), cookie("j4"), cookie("j5"), cookie("j6")},
         {"session", "j4"},
         Lines{cookie("session"), cookie("j4"), cookie("j5"), cookie("j6")}}}},
      {"a cookie an answer changes counts as just set",
       {.count = 2, .bytes = 1 << 20},
       {{{cookie("a", "1"), cookie("b")}, {}},
        {{cookie("a", "2"), cookie("b"), cookie("c")}, {}, Lines{cookie("a", "2"), cookie("c")}}}},
      {"a cookie an answer sets again, unchanged, counts as just set",
       {.count = 2, .bytes = 1 << 20},
       {{{cookie("a"), cookie("b")}, {}},
        {{cookie("a"), cookie("b"), cookie("c")}, {"a"}, Lines{cookie("a"), cookie("c")}}}},
      {"an HttpOnly cookie is the one of that domain, path and name",
       {.count = 2, .bytes = 1 << 20},
       {{{cookie("a"), cookie("b")}, {}},
        {{"#HttpOnly_" + cookie("a"), cookie("b"), cookie("c")},
         {},
         Lines{"#HttpOnly_" + cookie("a"), cookie("c")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CookieBound bound(c.limits);
    // The lines kept are not fed into the next call: each store is written out in full, so one
    // that follows a trimmed answer must begin with the lines that answer kept.
    for (size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(bound.keep(c.requests[i].store, c.requests[i].used), c.requests[i].kept)
          << "request " << i + 1;
    }
  }
}

TEST(CookieBound, NamesTheCookiesARequestCarried) {
  // The lower-case "cookie:" line must count as well. After "flag ;" only the CR is left, which
  // trims to nothing and must add no name.
  EXPECT_EQ(cookieNamesSent("POST /q HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Cookie: session=abc; j1=x=y;  flag ;\r\n"
                            "Content-Type: application/json\r\ncookie: second=2\r\n\r\n"),
            (std::vector<std::string>{"session", "j1", "flag", "second"}));
  // "Cookie:" inside another header's name must not match; it has to start the line.
  EXPECT_TRUE(
      cookieNamesSent("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Cookie: a=1\r\n\r\n").empty());
  EXPECT_TRUE(cookieNamesSent("").empty());
  EXPECT_EQ(cookieNameSet("session=abc; Path=/; HttpOnly"), "session");
  EXPECT_EQ(cookieNameSet(" flag ; Secure"), "flag");
}

}  // namespace
}  // namespace ota
