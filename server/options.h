// The command line of ota-server.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ota_server {

struct Options {
  std::string releasesDir;
  std::string listenHost = "127.0.0.1";  // without brackets, also for IPv6
  int listenPort = 8080;                 // 0 picks a free port
  std::optional<std::string> defaultVersion;
  std::optional<std::string> assignmentsFile;
  std::optional<std::string> publicUrl;  // without a trailing slash
  bool help = false;
};

// Parses the arguments after the program name. On failure the text says what is wrong.
std::expected<Options, std::string> parseOptions(std::span<const std::string_view> args);

std::string usageText();

// "host:port" or "[v6-address]:port".
std::expected<std::pair<std::string, int>, std::string> parseListenAddress(std::string_view text);

// "http://host:port", with brackets around an IPv6 host.
std::string httpBaseUrl(const std::string& host, int port);

}  // namespace ota_server
