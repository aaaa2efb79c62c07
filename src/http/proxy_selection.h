// Which proxy, if any, a request goes through, from the environment:
// HTTP_PROXY for http targets, HTTPS_PROXY for https targets, NO_PROXY for
// exceptions (each name tried in upper case, then lower case; an empty value
// counts as unset). ALL_PROXY is never used.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ota {

// Reads one environment variable; nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> processEnvironment(const char* name);

// The proxy address for a request to scheme://host:port, or "" to go direct.
// host is lower case, IPv6 literals without brackets. "localhost" and loopback
// addresses always go direct. A proxy written without a scheme gets "http://".
//
// NO_PROXY is a comma-separated list of entries, each with an optional ":port":
// "*" (anywhere in the list) turns proxying off; an IP address or CIDR range
// matches target addresses; "example.com" matches that host and its sub-domains;
// ".example.com" and "*.example.com" match its sub-domains only.
std::string selectProxy(std::string_view scheme, std::string_view host, int port,
                        const EnvironmentLookup& environment = processEnvironment);

}  // namespace ota
