/*
 * Checks an address before it is used for HTTP and splits it into its parts. checkHttpUrl tests
 * the scheme and the "//host" shape on the raw text, then has libcurl parse the whole and fills an
 * HttpTarget from the parsed parts. withoutUserInfo works on the text alone and needs no valid
 * address.
 */
#include "http/url_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "text.h"

namespace ota {

namespace {

struct UrlFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The scheme as written (before the first ':'), empty when the address has none.
std::string_view writtenScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  bool valid = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
               std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                 return std::isalnum(c) || c == '+' || c == '-' || c == '.';
               });
  // Only the characters are judged here: "example.com:80" yields "example.com", which checkHttpUrl
  // then rejects as an unsupported scheme.
  return valid ? scheme : std::string_view{};
}

std::string getPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  // libcurl allocated the text, so it is copied before being handed back to curl_free.
  std::string copy(value);
  curl_free(value);
  return copy;
}

}  // namespace

Result<HttpTarget> checkHttpUrl(std::string_view url) {
  if (url.empty()) return fail("empty address");
  std::string scheme = lowerCase(writtenScheme(url));
  if (scheme.empty()) return fail("address has no scheme");
  if (scheme != "http" && scheme != "https") {
    return fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  // libcurl also takes "http:/host" and "http:///host"; an address has "//"
  // and then a host right after its scheme.
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' ||
      rest[2] == '#') {
    return fail("no host in address");
  }

  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return fail("out of memory");
  std::string copy(url);
  CURLUcode parsed = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0);
  if (parsed != CURLUE_OK) return fail(curl_url_strerror(parsed));

  HttpTarget target;
  target.url = std::move(copy);
  target.scheme = getPart(handle.get(), CURLUPART_SCHEME);
  target.host = lowerCase(getPart(handle.get(), CURLUPART_HOST));
  // libcurl keeps the brackets of an IPv6 host; "[::1]" is stored as "::1".
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  if (target.host.empty()) return fail("no host in address");
  // With CURLU_DEFAULT_PORT an address that names no port gets its scheme's own, 80 or 443.
  target.port = std::atoi(getPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  return target;
}

std::string withoutUserInfo(std::string_view url) {
  size_t authority = url.find("//");
  if (authority == std::string_view::npos) return std::string(url);
  authority += 2;
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace ota
