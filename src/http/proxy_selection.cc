/*
 * Picks the proxy for one request from the environment, or "" for a direct connection. selectProxy
 * first takes the proxy set for the scheme, then lets loopback targets and matching NO_PROXY
 * entries overrule it. The target is parsed as an address once, and that result, empty for a name,
 * is handed to entryMatches for each entry it is asked about. Addresses and ranges are compared as
 * 16 bytes, names as lower-case text.
 */
#include "http/proxy_selection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace ota {

namespace {

// An IP address as 16 bytes (IPv4 as an IPv4-mapped IPv6 address).
using Address = std::array<unsigned char, 16>;
constexpr int kMappedPrefixBits = 96;

std::optional<Address> parseAddress(const std::string& text) {
  Address address{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, &v4, 4);
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) return address;
  return std::nullopt;
}

bool isMappedV4(const Address& address) {
  static constexpr Address kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(address.begin(), address.begin() + 12, kMapped.begin());
}

bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A prefix that ends inside a byte compares only that byte's high bits: 100 bits compare 12
    // whole bytes, then mask the 13th with 0xf0.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool isLoopback(const Address& address) {
  static constexpr Address kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kV6Loopback || (isMappedV4(address) && address[12] == 127);
}

std::optional<std::string> firstSet(const EnvironmentLookup& environment, const char* upper,
                                    const char* lower) {
  for (const char* name : {upper, lower}) {
    std::optional<std::string> value = environment(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Does one NO_PROXY entry (trimmed, lower case, not "*") cover the target?
bool entryMatches(const std::string& entry, std::string_view host,
                  const std::optional<Address>& hostAddress, int port) {
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    std::optional<Address> network = parseAddress(entry.substr(0, slash));
    std::string bitsText = entry.substr(slash + 1);
    if (!network || !hostAddress || bitsText.empty() ||
        !std::all_of(bitsText.begin(), bitsText.end(), ::isdigit)) {
      return false;
    }
    int bits = std::atoi(bitsText.c_str());
    if (isMappedV4(*network) && entry.find(':') == std::string::npos) bits += kMappedPrefixBits;
    return bits <= 128 && samePrefix(*network, *hostAddress, bits);
  }

  std::string name = entry;
  std::string entryPort;
  if (name.starts_with('[')) {
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    // The port has to be read before name is cut down to the part inside the brackets.
    if (name.compare(close + 1, 1, ":") == 0) entryPort = name.substr(close + 2);
    name = name.substr(1, close - 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    // A single colon sets off a port; an IPv6 literal without brackets has at least two and stays
    // whole.
    size_t colon = name.find(':');
    entryPort = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  if (!entryPort.empty() && entryPort != std::to_string(port)) return false;

  // An entry that is an address is settled here and never compared as a name.
  if (std::optional<Address> address = parseAddress(name)) {
    return hostAddress && *address == *hostAddress;
  }
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.starts_with('.')) return host.ends_with(name);
  // The added dot keeps "badexample.com" from matching the entry "example.com".
  return host == name || host.ends_with("." + name);
}

}  // namespace

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string selectProxy(std::string_view scheme, std::string_view host, int port,
                        const EnvironmentLookup& environment) {
  std::optional<std::string> proxy = scheme == "https"
                                         ? firstSet(environment, "HTTPS_PROXY", "https_proxy")
                                         : firstSet(environment, "HTTP_PROXY", "http_proxy");
  if (!proxy) return "";

  std::optional<Address> hostAddress = parseAddress(std::string(host));
  if (host == "localhost" || (hostAddress && isLoopback(*hostAddress))) return "";

  if (std::optional<std::string> noProxy = firstSet(environment, "NO_PROXY", "no_proxy")) {
    // The view points into noProxy, which lives until the loop has ended.
    std::string_view list = *noProxy;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string entry = lowerCase(trim(list.substr(0, comma), kAsciiSpace));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (entry.empty()) continue;
      if (entry == "*" || entryMatches(entry, host, hostAddress, port)) return "";
    }
  }

  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

}  // namespace ota
