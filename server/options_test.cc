/*
 * Tests the option parser and the address builder in process, without opening a socket. They cover
 * accepted spellings, defaults, refused command lines and the brackets of IPv6 hosts.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace ota_server {
namespace {

// The vector lets a braced list stand for a command line and keeps the views alive during the
// call. The result holds strings of its own.
std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parseOptions(args);
}

// Also checks that the listen host loses its brackets and that both slashes after the public
// address are removed.
TEST(Options, ReadsEveryOptionInBothSpellings) {
  auto options = parse({"--releases", "/srv/rel", "--listen=[::1]:9000", "--default", "1.1",
                        "--assignments=/srv/fleet", "--public-url", "http://ota.lan:80//"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->releasesDir, "/srv/rel");
  EXPECT_EQ(options->listenHost, "::1");
  EXPECT_EQ(options->listenPort, 9000);
  EXPECT_EQ(options->defaultVersion, "1.1");
  EXPECT_EQ(options->assignmentsFile, "/srv/fleet");
  EXPECT_EQ(options->publicUrl, "http://ota.lan:80");
  EXPECT_FALSE(options->help);
}

TEST(Options, DefaultsToLoopback) {
  auto options = parse({"--releases=rel"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->listenHost, "127.0.0.1");
  EXPECT_EQ(options->listenPort, 8080);
  EXPECT_FALSE(options->defaultVersion);
  EXPECT_FALSE(options->assignmentsFile);
  EXPECT_FALSE(options->publicUrl);
  EXPECT_TRUE(parse({"--help"})->help);  // needs nothing else
}

// Each row breaks a rule: 65536 is one above the highest port, "80x" has text after the number,
// and "::1:8080" lacks the brackets that would set the port apart.
TEST(Options, RejectsWhatItCannotUse) {
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"--listen", "127.0.0.1:8080"},
      {"--releases"},
      {"--releases="},
      {"--releases", "rel", "--port", "1"},
      {"--releases", "rel", "extra"},
      {"--releases", "rel", "--listen", "8080"},
      {"--releases", "rel", "--listen", "127.0.0.1:"},
      {"--releases", "rel", "--listen", ":8080"},
      {"--releases", "rel", "--listen", "127.0.0.1:65536"},
      {"--releases", "rel", "--listen", "127.0.0.1:80x"},
      {"--releases", "rel", "--listen", "::1:8080"},
      {"--releases", "rel", "--public-url", "ota.lan:8080"},
      {"--releases", "rel", "--public-url", "http://"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (auto arg : args) joined += std::string(arg) + " ";
    auto options = parse(args);
    // Must be an ASSERT, since error() may only be read from a failed result.
    ASSERT_FALSE(options) << joined;
    EXPECT_FALSE(options.error().empty()) << joined;
  }
}

TEST(Options, BaseUrlBracketsIpv6Hosts) {
  EXPECT_EQ(httpBaseUrl("127.0.0.1", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(httpBaseUrl("::1", 8080), "http://[::1]:8080");
}

}  // namespace
}  // namespace ota_server
