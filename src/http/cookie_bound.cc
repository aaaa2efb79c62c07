/*
 * Trims a cookie list to a count and a byte bound. Each call of keep matches the store's lines to
 * the cookies remembered from the call before, stamps the new, changed or used ones with the
 * current request number, and sorts and drops only if a bound is exceeded. The stamps build up
 * from call to call, so calls must follow the order of the requests. The two free functions
 * extract the cookie names that become its usedNames.
 */
#include "http/cookie_bound.h"

#include <algorithm>
#include <set>

#include "text.h"

namespace ota {

namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

// Empty fields count: "a\t\tb" gives three parts, and a line without a tab gives one. The views
// point into the caller's line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t tab = line.find('\t');
    parts.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return parts;
    line.remove_prefix(tab + 1);
  }
}

// A cookie replaces another of the same domain, path and name.
std::string keyOf(std::string_view line) {
  std::vector<std::string_view> parts = fields(line);
  // A line with too few fields serves whole as its key.
  if (parts.size() < 7) return std::string(line);
  std::string_view domain = parts[0];
  if (domain.starts_with(kHttpOnlyPrefix)) domain.remove_prefix(kHttpOnlyPrefix.size());
  // Path and name are fields 2 and 5, counted from 0. Value and expiry stay out, so a cookie with
  // a new value is still found.
  return std::string(domain) + '\t' + std::string(parts[2]) + '\t' + std::string(parts[5]);
}

std::string_view nameOf(std::string_view line) {
  std::vector<std::string_view> parts = fields(line);
  return parts.size() < 7 ? std::string_view() : parts[5];
}

// A field of a cookie line without the blanks around it (and a line's CR).
std::string_view trimmed(std::string_view text) { return trimEnd(trimStart(text, " \t"), " \t\r"); }

}  // namespace

CookieBound::CookieBound(CookieLimits limits) : limits_(limits) {}

std::optional<std::vector<std::string>> CookieBound::keep(
    const std::vector<std::string>& store, const std::vector<std::string>& usedNames) {
  ++requests_;
  const std::set<std::string_view> used(usedNames.begin(), usedNames.end());
  std::map<std::string, Known, std::less<>> present;
  size_t bytes = 0;
  for (const std::string& line : store) {
    std::string key = keyOf(line);
    auto known = known_.find(key);
    Known cookie;
    if (known != known_.end()) {
      cookie = std::move(known->second);
    } else {
      cookie.arrival = ++arrivals_;
    }
    // A cookie not seen before still has an empty line here, so it differs from the store's and
    // counts as used now. Names are compared without domain or path: one used name refreshes its
    // namesakes on other paths too.
    if (cookie.line != line || used.contains(nameOf(line))) cookie.lastUsed = requests_;
    cookie.line = line;
    bytes += line.size();
    present.insert_or_assign(std::move(key), std::move(cookie));
  }
  known_ = std::move(present);  // what the store dropped (expired, replaced) is forgotten
  if (known_.size() <= limits_.count && bytes <= limits_.bytes) return std::nullopt;

  std::vector<const Known*> byUse;
  for (const auto& [key, cookie] : known_) byUse.push_back(&cookie);
  std::sort(byUse.begin(), byUse.end(), [](const Known* a, const Known* b) {
    return a->lastUsed != b->lastUsed ? a->lastUsed < b->lastUsed : a->arrival < b->arrival;
  });
  size_t count = byUse.size();
  std::set<const Known*> dropped;
  for (const Known* cookie : byUse) {
    // Both bounds must hold before dropping stops: five cookies against a count of 3 lose two, and
    // more if the bytes are still too many.
    if (count <= limits_.count && bytes <= limits_.bytes) break;
    dropped.insert(cookie);
    --count;
    bytes -= cookie->line.size();
  }
  // Addresses identify the entries, since a map's nodes stay in place while others are erased.
  // byUse points to erased entries afterwards and must not be followed again.
  std::erase_if(known_, [&](const auto& entry) { return dropped.contains(&entry.second); });

  std::vector<const Known*> byArrival;
  for (const auto& [key, cookie] : known_) byArrival.push_back(&cookie);
  std::sort(byArrival.begin(), byArrival.end(),
            [](const Known* a, const Known* b) { return a->arrival < b->arrival; });
  std::vector<std::string> kept;
  for (const Known* cookie : byArrival) kept.push_back(cookie->line);
  return kept;
}

std::vector<std::string> cookieNamesSent(std::string_view requestHeaders) {
  std::vector<std::string> names;
  constexpr std::string_view kHeader = "Cookie:";
  while (!requestHeaders.empty()) {
    const size_t end = requestHeaders.find('\n');
    std::string_view line = requestHeaders.substr(0, end);
    // Consumed before the header test, so that the continue below still moves on to the next line.
    requestHeaders.remove_prefix(end == std::string_view::npos ? requestHeaders.size() : end + 1);
    if (!startsWithIgnoringCase(line, kHeader)) continue;
    line.remove_prefix(kHeader.size());
    while (!line.empty()) {
      const size_t semicolon = line.find(';');
      std::string_view pair = trimmed(line.substr(0, semicolon));
      line.remove_prefix(semicolon == std::string_view::npos ? line.size() : semicolon + 1);
      // Cut at the first '=': "j1=x=y" names j1, and "flag", without one, is all name.
      const std::string_view name = trimmed(pair.substr(0, pair.find('=')));
      if (!name.empty()) names.emplace_back(name);
    }
  }
  return names;
}

std::string cookieNameSet(std::string_view setCookie) {
  const std::string_view pair = setCookie.substr(0, setCookie.find(';'));
  return std::string(trimmed(pair.substr(0, pair.find('='))));
}

}  // namespace ota
