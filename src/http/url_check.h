// Checks of the addresses the HTTP client may request: only absolute http and
// https addresses with a host, for the first request and every redirect target.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ota {

struct HttpTarget {
  std::string url;     // as given, for the request
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, IPv6 literals without brackets
  int port = 0;        // the default port of the scheme when none is given
};

// Fails with a reason ("unsupported protocol scheme \"ftp\"", "no host in address")
// for an empty, relative or scheme-less address, another scheme, or no host.
Result<HttpTarget> checkHttpUrl(std::string_view url);

// The address without its user-info ("http://user:secret@host/p" gives
// "http://host/p"), so credentials never reach a message.
std::string withoutUserInfo(std::string_view url);

}  // namespace ota
