/*
 * Checks selectProxy against a table of environments and targets, without touching the real
 * process environment. Each ProxyCase row becomes one run of the test body, which wraps the row's
 * map in a lookup function, passes that in place of processEnvironment and compares the returned
 * proxy with the expected one. Rows that set NO_PROXY start from kBoth, where both schemes have a
 * proxy, so a direct result there can only come from an exception.
 */
#include "http/proxy_selection.h"

#include <gtest/gtest.h>

#include <map>

namespace ota {
namespace {

using Environment = std::map<std::string, std::string>;

// One row: the variables that are set, the target, and the proxy wanted for it. A name missing
// from environment is an unset variable, while a name mapped to "" is set but empty; the table
// needs both, as the code under test receives them differently.
struct ProxyCase {
  // Added to the failure message, to tell which row broke.
  const char* what;
  Environment environment;
  const char* scheme;
  // Has to be in the form selectProxy expects, lower case and without brackets ("fd00::1"),
  // because the test passes it on unchanged.
  const char* host;
  int port;
  const char* expected;  // "" = direct
};

// The two proxies differ, so a row also shows that the variable for the right scheme was read.
const Environment kBoth = {{"HTTP_PROXY", "http://plain:3128"},
                           {"HTTPS_PROXY", "http://secure:3128"}};

// base is taken by value, so the shared kBoth stays the same from row to row. A name in both maps
// takes its value from extra; with(kBoth, {{"NO_PROXY", "*"}}) holds three variables.
Environment with(Environment base, const Environment& extra) {
  for (const auto& [name, value] : extra) base[name] = value;
  return base;
}

class ProxySelection : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxySelection, ChoosesProxyOrDirect) {
  const ProxyCase& c = GetParam();
  auto lookup = [&c](const char* name) -> std::optional<std::string> {
    auto found = c.environment.find(name);
    // An absent name must give nullopt, not an empty string, to act like processEnvironment.
    if (found == c.environment.end()) return std::nullopt;
    return found->second;
  };
  // expected is a C string but the left side is a std::string, so EXPECT_EQ compares the text and
  // not pointers.
  EXPECT_EQ(selectProxy(c.scheme, c.host, c.port, lookup), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxySelection,
    ::testing::Values(
        ProxyCase{"nothing set", {}, "http", "update.example.com", 80, ""},
        ProxyCase{"http target", kBoth, "http", "update.example.com", 80, "http://plain:3128"},
        ProxyCase{"https target", kBoth, "https", "update.example.com", 443, "http://secure:3128"},
        ProxyCase{"only the other scheme's proxy",
                  {{"HTTPS_PROXY", "http://secure:3128"}},
                  "http",
                  "update.example.com",
                  80,
                  ""},
        ProxyCase{"lower case",
                  {{"http_proxy", "http://lower:1"}},
                  "http",
                  "update.example.com",
                  80,
                  "http://lower:1"},
        ProxyCase{"upper case wins",
                  {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
                  "http",
                  "update.example.com",
                  80,
                  "http://upper:1"},
        ProxyCase{"empty upper case counts as unset",
                  {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}},
                  "http",
                  "update.example.com",
                  80,
                  "http://lower:1"},
        ProxyCase{"no scheme gets http://",
                  {{"HTTP_PROXY", "proxy.lan:8080"}},
                  "http",
                  "update.example.com",
                  80,
                  "http://proxy.lan:8080"},
        ProxyCase{"other scheme kept",
                  {{"HTTPS_PROXY", "socks5://proxy.lan:1080"}},
                  "https",
                  "update.example.com",
                  443,
                  "socks5://proxy.lan:1080"},
        ProxyCase{"ALL_PROXY never used",
                  {{"ALL_PROXY", "http://all:1"}, {"all_proxy", "http://all:1"}},
                  "http",
                  "update.example.com",
                  80,
                  ""},
        ProxyCase{"localhost direct", kBoth, "http", "localhost", 80, ""},
        ProxyCase{"127.0.0.0/8 direct", kBoth, "http", "127.1.2.3", 80, ""},
        ProxyCase{"::1 direct", kBoth, "https", "::1", 443, ""},
        ProxyCase{"other address proxied", kBoth, "http", "10.1.2.3", 80, "http://plain:3128"},
        ProxyCase{"NO_PROXY *", with(kBoth, {{"NO_PROXY", "*"}}), "http", "a.example.com", 80, ""},
        ProxyCase{"NO_PROXY * among others", with(kBoth, {{"NO_PROXY", "other.org, *"}}), "http",
                  "a.example.com", 80, ""},
        ProxyCase{"no_proxy lower case", with(kBoth, {{"no_proxy", "example.com"}}), "http",
                  "a.example.com", 80, ""},
        ProxyCase{"domain matches itself", with(kBoth, {{"NO_PROXY", "example.com"}}), "http",
                  "example.com", 80, ""},
        ProxyCase{"domain matches sub-domain", with(kBoth, {{"NO_PROXY", "Example.COM"}}), "http",
                  "deep.a.example.com", 80, ""},
        ProxyCase{"domain is not a mere suffix", with(kBoth, {{"NO_PROXY", "example.com"}}), "http",
                  "badexample.com", 80, "http://plain:3128"},
        ProxyCase{"leading dot matches sub-domain", with(kBoth, {{"NO_PROXY", ".example.com"}}),
                  "http", "a.example.com", 80, ""},
        ProxyCase{"leading dot not the domain itself", with(kBoth, {{"NO_PROXY", ".example.com"}}),
                  "http", "example.com", 80, "http://plain:3128"},
        ProxyCase{"*. prefix", with(kBoth, {{"NO_PROXY", "*.example.com"}}), "http",
                  "a.example.com", 80, ""},
        ProxyCase{"port matches", with(kBoth, {{"NO_PROXY", "example.com:8080"}}), "http",
                  "example.com", 8080, ""},
        ProxyCase{"port differs", with(kBoth, {{"NO_PROXY", "example.com:8080"}}), "http",
                  "example.com", 80, "http://plain:3128"},
        ProxyCase{"default port counts", with(kBoth, {{"NO_PROXY", "example.com:443"}}), "https",
                  "example.com", 443, ""},
        ProxyCase{"IP address", with(kBoth, {{"NO_PROXY", "10.0.0.5"}}), "http", "10.0.0.5", 80,
                  ""},
        ProxyCase{"other IP address", with(kBoth, {{"NO_PROXY", "10.0.0.5"}}), "http", "10.0.0.6",
                  80, "http://plain:3128"},
        ProxyCase{"IPv4 CIDR", with(kBoth, {{"NO_PROXY", "x.org,10.0.0.0/8"}}), "http",
                  "10.200.3.4", 80, ""},
        ProxyCase{"outside IPv4 CIDR", with(kBoth, {{"NO_PROXY", "10.0.0.0/8"}}), "http",
                  "11.0.0.1", 80, "http://plain:3128"},
        ProxyCase{"IPv6 CIDR", with(kBoth, {{"NO_PROXY", "fd00::/8"}}), "http", "fd12::1", 80, ""},
        ProxyCase{"bracketed IPv6 with port", with(kBoth, {{"NO_PROXY", "[fd00::1]:8080"}}), "http",
                  "fd00::1", 8080, ""},
        ProxyCase{"CIDR does not match names", with(kBoth, {{"NO_PROXY", "10.0.0.0/8"}}), "http",
                  "example.com", 80, "http://plain:3128"},
        ProxyCase{"empty entries skipped", with(kBoth, {{"NO_PROXY", " , ,example.com "}}), "http",
                  "example.com", 80, ""},
        ProxyCase{"unrelated NO_PROXY", with(kBoth, {{"NO_PROXY", "other.org"}}), "https",
                  "example.com", 443, "http://secure:3128"}));

}  // namespace
}  // namespace ota
