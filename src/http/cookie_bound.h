// The bound on the cookies one HTTP client keeps, so that a server that sets new
// cookies with every answer cannot grow the agent without end.
//
// libcurl's store has no bound of its own. After each request the client shows
// its store to a CookieBound, which says which cookies stay when the store has
// grown beyond the bound. The least recently used go first: a cookie is used
// when an answer sets it and when a request carries it; among cookies last used
// by the same request, the older go first. A cookie the server set once and gets
// back with every request thus outlives any number of new ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ota {

// Room for all that one answer may set (libcurl takes at most 50 cookies from
// an answer, each line at most 5000 bytes) beside those its request carried, so
// that a flood only ever pushes out cookies the server has stopped using.
struct CookieLimits {
  size_t count = 100;
  // Of their lines in the store's form (domain, path, flags, expiry, name and value).
  size_t bytes = 320 * 1024;
};

class CookieBound {
 public:
  explicit CookieBound(CookieLimits limits = {});

  // Called after each request with the store's cookies, one line each in
  // libcurl's Netscape form ("domain\tflag\tpath\tsecure\texpiry\tname\tvalue",
  // "#HttpOnly_" before the domain of an HttpOnly cookie), oldest first, and the
  // names of the cookies the request carried or its answer set. Returns the lines
  // to keep, oldest first, when some must go; nullopt when all stay.
  std::optional<std::vector<std::string>> keep(const std::vector<std::string>& store,
                                               const std::vector<std::string>& usedNames);

 private:
  struct Known {
    std::string line;
    std::uint64_t lastUsed = 0;  // request number
    std::uint64_t arrival = 0;   // order in which the cookies were first seen
  };

  CookieLimits limits_;
  std::map<std::string, Known, std::less<>> known_;  // by domain, path and name
  std::uint64_t requests_ = 0;
  std::uint64_t arrivals_ = 0;
};

// The names in the "Cookie" header lines of raw request headers.
std::vector<std::string> cookieNamesSent(std::string_view requestHeaders);
// The name of the cookie a "Set-Cookie" header value sets.
std::string cookieNameSet(std::string_view setCookie);

}  // namespace ota
