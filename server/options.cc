/*
 * Turns the command line into an Options value and holds the help text and the address formatting
 * that go with it. parseOptions() walks the arguments once, checks each value as it meets it and
 * stops at the first error, which it returns as text for the user. It hands --listen to
 * parseListenAddress(), which stores an IPv6 host without brackets; httpBaseUrl() puts them back
 * when an address is built. Whether a directory, file or version exists is not checked here but
 * left to the caller.
 */
#include "options.h"

#include <charconv>

namespace ota_server {

// A raw string, printed exactly as laid out; the program's test matches one of its line breaks
// with the indentation after it.
std::string usageText() {
  return R"(Usage: ota-server --releases DIR [--listen HOST:PORT] [--default VERSION]
                  [--assignments FILE] [--public-url URL]

A small update server for trying ota-agent. It answers the version query
POST /api/v1/ota/latestVersion and serves the packages for download.

  --releases DIR      one sub-directory per release, named after its version,
                      holding the package file "main" and optionally a text file
                      "description" and the package's signature "main.minisig":
                        DIR/1.0/main
                        DIR/1.1/main
                        DIR/1.1/description
                        DIR/1.1/main.minisig
                      Version names may use letters, digits and . _ - + ~ and
                      must not begin with a dot. Each package's MD5 is computed
                      at start; packages are served as /packages/VERSION/main.
                      A main.minisig, as `minisign -S -t "ota-agent release
                      1.1"` writes it where the release key is kept, goes whole
                      into the answer's "signature": agents built with release
                      keys install only a release signed for its version. The
                      server holds no key; it checks only the file's layout.
  --listen HOST:PORT  where to listen (default 127.0.0.1:8080; [::1]:8080 for
                      IPv6; port 0 picks a free port, printed at start).
  --default VERSION   the version every device gets unless assigned another
                      (default: the highest release, digit runs compared as
                      numbers, so 1.10 is above 1.9).
  --assignments FILE  per-device versions, one "DEVICE_ID VERSION" per line
                      (separated by spaces or tabs); blank lines and lines
                      beginning with # are ignored. A device's identity is
                      matched with its trailing white space (such as the line
                      break of its identity file) removed.
  --public-url URL    the scheme, host and port the agents use to reach this
                      server, put in front of each download address
                      (default: http://HOST:PORT of --listen).
  --help              show this text.

At start it lists the releases (a signed one with its signature's trusted
comment). Every request is logged in one line on standard output: time,
peer, method, path, status, device_id, the version answered and the
User-Agent (an agent's names the version of its package).
)";
}

std::string httpBaseUrl(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<std::pair<std::string, int>, std::string> parseListenAddress(std::string_view text) {
  auto bad = [&] {
    return std::unexpected("--listen wants HOST:PORT, got \"" + std::string(text) + "\"");
  };
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // The size test keeps front() and back() off an empty host, as in ":80". "[]:80" passes here
  // with an empty host and is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // an IPv6 address needs brackets
  }
  int number = -1;
  // Parsing must use up the whole text, so "80x" fails although 80 was read. A number too big for
  // int sets ec, and "-1" parses but falls to the range check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      number < 0 || number > 65535) {
    return bad();
  }
  return std::pair<std::string, int>{std::string(host), number};
}

// An option given twice keeps its last value. An error after --help still counts, because the loop
// goes on to the end.
std::expected<Options, std::string> parseOptions(std::span<const std::string_view> args) {
  Options options;
  bool haveReleases = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inlineValue;
    // Splits "--name=value" at the first '=', so the value may contain more of them:
    // "--releases=/a=b" means the directory "/a=b".
    if (size_t eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name != "--releases" && name != "--listen" && name != "--default" &&
        name != "--assignments" && name != "--public-url") {
      // Quotes the argument as typed, including any "=value" part.
      return std::unexpected("unknown option \"" + std::string(args[i]) + "\"");
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // Stepping i here keeps the loop from reading the value as the next option.
      value = args[++i];
    } else {
      return std::unexpected(std::string(name) + " needs a value");
    }
    // Catches both "--releases=" and an empty argument after the name.
    if (value.empty()) return std::unexpected(std::string(name) + " needs a value");

    if (name == "--releases") {
      options.releasesDir = value;
      haveReleases = true;
    } else if (name == "--listen") {
      auto address = parseListenAddress(value);
      if (!address) return std::unexpected(address.error());
      options.listenHost = address->first;
      options.listenPort = address->second;
    } else if (name == "--default") {
      options.defaultVersion = value;
    } else if (name == "--assignments") {
      options.assignmentsFile = value;
    } else {
      while (value.ends_with('/')) value.pop_back();
      size_t hostStart = value.find("://");
      if ((!value.starts_with("http://") && !value.starts_with("https://")) ||
          hostStart + 3 >= value.size()) {
        return std::unexpected("--public-url wants http://HOST[:PORT] or https://HOST[:PORT]");
      }
      options.publicUrl = value;
    }
  }
  // Tested after the loop, so --help waives --releases wherever it stands.
  if (!options.help && !haveReleases) return std::unexpected("--releases DIR is required");
  return options;
}

}  // namespace ota_server
