#include "http/http_client.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "http/cookie_bound.h"
#include "http/gzip_decoder.h"
#include "http/proxy_selection.h"
#include "http/slow_transfer.h"
#include "http/url_check.h"
#include "text.h"

namespace ota {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxIdleSeconds = 90;
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr int kMaxRequestsPerChain = 10;
// The most of a request's own headers kept to learn which cookies it carried.
constexpr size_t kRequestHeadersKept = 64 * 1024;
// How often the transfer loop looks at its own bounds while nothing happens.
constexpr milliseconds kLoopTick{50};

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A peer that closes early must give a write error, not end the process.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// A header line without the blanks around it and its line break.
std::string_view trimmed(std::string_view text) {
  return trimEnd(trimStart(text, " \t"), " \t\r\n");
}

const HttpHeader* findHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (equalsIgnoringCase(header.name, name)) return &header;
  }
  return nullptr;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string describe(std::string_view method, std::string_view url) {
  return std::string(method) + " \"" + withoutUserInfo(url) + "\"";
}

// "1048576 bytes (1 MiB)", "1024 bytes (1 KiB)", "1000 bytes".
std::string describeBytes(size_t bytes) {
  std::string text = std::to_string(bytes) + " bytes";
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
    text += " (" + std::to_string(bytes / (1024 * 1024)) + " MiB)";
  } else if (bytes >= 1024 && bytes % 1024 == 0) {
    text += " (" + std::to_string(bytes / 1024) + " KiB)";
  }
  return text;
}

std::string bodyTooLong(size_t bound) { return "answer body longer than " + describeBytes(bound); }

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    list.release();
    list.reset(grown);
  }
}

// One request of a chain: what the libcurl callbacks see and record.
struct Hop {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  bool lastAllowed = false;  // a redirect answer to this request ends the chain
  size_t bodyBound = 0;      // RequestLimits::bodyBytes
  size_t delivered = 0;      // bytes of the final body given to the sink

  std::vector<HttpHeader> headers;
  bool headersDone = false;
  long status = 0;
  bool redirect = false;  // the body is discarded; the chain goes on
  bool tooManyRedirects = false;
  std::unique_ptr<GzipDecoder> gzip;
  std::optional<Error> sinkError;         // returned unchanged
  std::optional<Error> decodeError;       // the client's own
  std::optional<std::string> boundError;  // the body bound was reached
  bool requestReady = false;              // the connection, TLS included, is up
  int socket = -1;                        // the newest socket opened for this request
  bool tunnelled = false;                 // through a proxy's CONNECT tunnel
  std::optional<Clock::time_point> handshakeStart;
  Clock::time_point lastData = Clock::now();
  curl_off_t lastReceived = 0;
  std::optional<SlowTransferWatch> rate;
  std::string requestHeaders;           // as sent, the CONNECT's included
  std::function<void()> beforeSending;  // once the connection is up

  void received(size_t bytes) {
    lastData = Clock::now();
    if (rate) rate->arrived(bytes, lastData);
  }
};

// Gives a piece of the final answer's body to the sink, within the body bound.
Status deliver(Hop& hop, std::string_view piece) {
  if (hop.bodyBound > 0 && piece.size() > hop.bodyBound - hop.delivered) {
    hop.boundError = bodyTooLong(hop.bodyBound);
    return fail(*hop.boundError);
  }
  hop.delivered += piece.size();
  Status written = hop.sink->write(piece);
  if (!written) hop.sinkError = written.error();
  return written;
}

// A Content-Length beyond the body bound fails before any of the body is read.
bool announcedTooLong(Hop& hop) {
  if (hop.bodyBound == 0 || hop.gzip) return false;
  const HttpHeader* length = findHeader(hop.headers, "Content-Length");
  if (length == nullptr) return false;
  const std::string_view digits = trimmed(length->value);
  unsigned long long announced = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), announced);
  const bool tooLong =
      error == std::errc::result_out_of_range ||
      (error == std::errc() && end == digits.data() + digits.size() && announced > hop.bodyBound);
  // Anything else that is no length is libcurl's to judge.
  if (tooLong) hop.boundError = bodyTooLong(hop.bodyBound);
  return tooLong;
}

// Called once the final answer's headers are complete.
bool beginFinalAnswer(Hop& hop) {
  const HttpHeader* encoding = findHeader(hop.headers, "Content-Encoding");
  if (encoding != nullptr && equalsIgnoringCase(trimmed(encoding->value), "gzip")) {
    // A small encoded body may decode to a huge one: the bound counts what the
    // decoder gives out, and decoding stops at the bound.
    hop.gzip = std::make_unique<GzipDecoder>(
        [&hop](std::string_view piece) -> Status { return deliver(hop, piece); });
    // They describe the encoded body, which nobody sees.
    std::erase_if(hop.headers, [](const HttpHeader& header) {
      return equalsIgnoringCase(header.name, "Content-Encoding") ||
             equalsIgnoringCase(header.name, "Content-Length");
    });
  }
  if (announcedTooLong(hop)) return false;
  Status began = hop.sink->begin(
      AnswerHead{.status = hop.status, .headers = hop.headers, .decoded = hop.gzip != nullptr});
  if (!began) {
    hop.sinkError = began.error();
    return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t length = size * count;
  hop.received(length);
  if (hop.headersDone) return length;  // trailers
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    hop.headers.clear();  // a new answer: an interim one came before
    return length;
  }
  if (trimmed(line).empty()) {
    long status = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return length;  // interim answer; the final one follows
    hop.headersDone = true;
    hop.status = status;
    const HttpHeader* location = findHeader(hop.headers, "Location");
    hop.redirect = isFollowedRedirect(status) && location != nullptr && !location->value.empty();
    if (hop.redirect) {
      if (hop.lastAllowed) {
        hop.tooManyRedirects = true;
        return 0;
      }
      return length;
    }
    return beginFinalAnswer(hop) ? length : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
    hop.headers.back().value += " ";
    hop.headers.back().value += trimmed(line);
    return length;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    hop.headers.push_back({std::string(trimmed(line.substr(0, colon))),
                           std::string(trimmed(line.substr(colon + 1)))});
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t length = size * count;
  hop.received(length);
  if (hop.redirect || !hop.headersDone) return length;
  std::string_view piece(data, length);
  if (hop.gzip) {
    Status decoded = hop.gzip->feed(piece);
    if (!decoded) {
      if (!hop.sinkError && !hop.boundError) hop.decodeError = decoded.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
  return deliver(hop, piece) ? length : CURL_WRITEFUNC_ERROR;
}

int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  Hop& hop = *static_cast<Hop*>(user);
  if (received != hop.lastReceived) {
    hop.lastReceived = received;
    hop.lastData = Clock::now();
  }
  return 0;
}

// Notes when the TLS handshake with the server begins: once the TCP connection
// to it stands or, through a proxy, once the proxy has opened the tunnel (the
// proxy's connection and its CONNECT count against the set-up bound only).
void noteHandshakeStart(Hop& hop, Clock::time_point now) {
  if (hop.handshakeStart || hop.socket < 0) return;
  if (hop.tunnelled) {
    long proxyStatus = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (proxyStatus >= 200 && proxyStatus < 300) hop.handshakeStart = now;
    return;
  }
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(hop.socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
    hop.handshakeStart = now;
  }
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  std::string& headers = static_cast<Hop*>(user)->requestHeaders;
  headers.append(data, std::min(size, kRequestHeadersKept - headers.size()));
  return 0;
}

int onSocketOpened(void* user, curl_socket_t socket, curlsocktype) {
  static_cast<Hop*>(user)->socket = socket;
  return CURL_SOCKOPT_OK;
}

int onRequestReady(void* user, char*, char*, int, int) {
  Hop& hop = *static_cast<Hop*>(user);
  hop.requestReady = true;
  if (hop.beforeSending) hop.beforeSending();
  return CURL_PREREQFUNC_OK;
}

// The names of the cookies a request carried and its answer set.
std::vector<std::string> cookiesUsed(const Hop& hop) {
  std::vector<std::string> names = cookieNamesSent(hop.requestHeaders);
  for (const HttpHeader& header : hop.headers) {
    if (equalsIgnoringCase(header.name, "Set-Cookie")) names.push_back(cookieNameSet(header.value));
  }
  return names;
}

// The time left of the chain's total bound for its next request, in ms: 0 when
// there is no bound, a failure once it is spent.
Result<long> remainingMs(const RequestLimits& bounds, Clock::time_point deadline,
                         Clock::time_point now, const std::string& where) {
  if (bounds.total.count() == 0) return 0L;
  const long remaining = std::chrono::duration_cast<milliseconds>(deadline - now).count();
  if (remaining <= 0) {
    return fail(where + ": time limit of " + std::to_string(bounds.total.count()) + " ms reached");
  }
  return remaining;
}

// The header lines of one request and of its proxy, as libcurl takes them.
struct HeaderLists {
  Slist request;
  Slist proxy;
};

HeaderLists headerLists(std::string_view method, const std::vector<HttpHeader>& headers,
                        const std::string& userAgent) {
  HeaderLists lists;
  append(lists.request, "Accept:");
  append(lists.request, "Expect:");
  if (!userAgent.empty()) append(lists.request, "User-Agent: " + userAgent);
  // A caller that asks for another coding (a download that may be resumed)
  // gets it; any gzip answer is decoded all the same.
  if (findHeader(headers, "Accept-Encoding") == nullptr) {
    append(lists.request, "Accept-Encoding: gzip");
  }
  for (const HttpHeader& header : headers) {
    if (equalsIgnoringCase(header.name, "Content-Length")) continue;
    // "Name:" would remove the header; "Name;" sends it empty.
    append(lists.request,
           header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (method != "GET" && findHeader(headers, "Content-Type") == nullptr) {
    append(lists.request, "Content-Type:");
  }
  append(lists.proxy, "Proxy-Connection:");
  return lists;
}

// The handle keeps pointers to the error text, the header lists and the hop:
// takes them back before they go out of scope.
struct HandleDetach {
  CURL* easy;
  ~HandleDetach() {
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, nullptr);
  }
};

// The failure of a request the agent was asked to stop before or during.
std::optional<Error> abandoned(const RequestLimits& bounds, const std::string& where) {
  if (!stopRequested(bounds.stop)) return std::nullopt;
  return Error{where + ": abandoned on " + bounds.stop->signalName()};
}

// Checks our own bounds on a running request at now (a stop request first):
// the failure of the first one passed, if any; otherwise shortens wait to the
// time left until the nearest.
std::optional<Error> passedBound(Hop& hop, const HttpTarget& target, const RequestLimits& bounds,
                                 const ConnectionLimits& connection, const std::string& where,
                                 Clock::time_point now, milliseconds& wait) {
  if (std::optional<Error> stopped = abandoned(bounds, where)) return stopped;
  if (bounds.stall.count() > 0) {
    auto quiet = std::chrono::duration_cast<milliseconds>(now - hop.lastData);
    if (quiet >= bounds.stall) {
      return Error{where + ": no data received for " + std::to_string(quiet.count()) + " ms"};
    }
    wait = std::min(wait, bounds.stall - quiet);
  }
  if (hop.rate) {
    if (hop.rate->tooSlow(now)) {
      return Error{where + ": fewer than " + describeBytes(bounds.slowest.bytes) + " received in " +
                   std::to_string(bounds.slowest.window.count()) + " ms"};
    }
    wait = std::min(wait, std::max(milliseconds(1), hop.rate->untilTooSlow(now)));
  }
  // libcurl bounds the whole set-up only; the handshake gets its own bound.
  if (target.scheme == "https" && !hop.requestReady) {
    noteHandshakeStart(hop, now);
    if (hop.handshakeStart) {
      auto handshake = std::chrono::duration_cast<milliseconds>(now - *hop.handshakeStart);
      if (handshake >= connection.tlsHandshake) {
        return Error{where + ": TLS handshake timed out after " +
                     std::to_string(handshake.count()) + " ms"};
      }
      wait = std::min(wait, connection.tlsHandshake - handshake);
    }
  }
  return std::nullopt;
}

// libcurl's failure of a request, with the system's reason for a refused connection.
Error curlFailure(CURL* easy, CURLcode result, const char* errorText, const std::string& where) {
  std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
  int osError = 0;
  if (result == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    osError = static_cast<int>(osErrno);
    if (osError != 0 && reason.find(std::strerror(osError)) == std::string::npos) {
      reason += std::string(": ") + std::strerror(osError);
    }
  }
  return Error{where + ": " + reason, osError};
}

// How a request that libcurl ended with result went: the sink's own failure as
// it is, then the client's, then libcurl's; a gzip body must also end complete.
Status outcome(Hop& hop, CURLcode result, const char* errorText, const std::string& where) {
  if (hop.sinkError) return std::unexpected(*hop.sinkError);
  if (hop.boundError) return fail(where + ": " + *hop.boundError);
  if (hop.tooManyRedirects) {
    return fail(where + ": stopped after " + std::to_string(kMaxRequestsPerChain) + " redirects");
  }
  if (hop.decodeError) return fail(where + ": " + hop.decodeError->message);
  if (result != CURLE_OK) return std::unexpected(curlFailure(hop.easy, result, errorText, where));
  if (!hop.headersDone) return fail(where + ": no answer");
  if (!hop.redirect && hop.gzip) {
    if (Status finished = hop.gzip->finish(); !finished) {
      if (hop.sinkError) return std::unexpected(*hop.sinkError);
      if (hop.boundError) return fail(where + ": " + *hop.boundError);
      return fail(where + ": " + finished.error().message);
    }
  }
  return {};
}

class MemorySink : public BodySink {
 public:
  Status begin(const AnswerHead& head) override {
    status_ = head.status;
    return {};
  }
  Status write(std::string_view chunk) override {
    body_.append(chunk);
    return {};
  }
  long status() const { return status_; }
  std::string& body() { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  const HttpHeader* found = findHeader(headers, name);
  return found != nullptr ? found->value : std::string();
}

std::string AnswerHead::header(std::string_view name) const {
  const HttpHeader* found = findHeader(headers, name);
  return found != nullptr ? found->value : std::string();
}

struct HttpClient::Impl {
  explicit Impl(HttpClientSettings given) : settings(std::move(given)) {
    initialiseOnce();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }
  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  Result<long> perform(const HttpRequest& request, BodySink& sink, const RequestLimits& bounds,
                       std::vector<HttpHeader>* finalHeaders);
  // One request; fills hop. A failure is returned with its message complete.
  Status transfer(Hop& hop, const HttpTarget& target, std::string_view method,
                  const std::string& body, const std::vector<HttpHeader>& headers,
                  const RequestLimits& bounds, Clock::time_point deadline);
  // The options of one request on the freshly reset handle: how it connects
  // (timeoutMs 0: no total bound), whom it trusts, and what it sends and to whom.
  void setConnectionOptions(const HttpTarget& target, const std::string& proxy, long timeoutMs,
                            char* errorText);
  void setTrustOptions();
  void setRequestOptions(Hop& hop, std::string_view method, const std::string& body,
                         const HeaderLists& lists);
  // What the callbacks need to follow the request and hold it to its bounds.
  void prepareHop(Hop& hop, const HttpTarget& target, const std::string& proxy,
                  const RequestLimits& bounds, Clock::time_point start);
  // Runs the added handle to its end in our own loop, so the stall and handshake
  // bounds hold to the tick: the failure of a bound it passed, or of the loop;
  // otherwise nothing, and result is how libcurl ended the request.
  std::optional<Error> runLoop(Hop& hop, const HttpTarget& target, const RequestLimits& bounds,
                               const std::string& where, CURLcode& result);
  // Keeps the cookie store within its bound; libcurl's has none. Runs once a
  // request has begun: until then libcurl takes no cookie at all after an
  // answer that set 50, not even one put back.
  void boundCookies();

  HttpClientSettings settings;  // the user agent, the authorities, the connection bounds
  bool cookieEngineOn = false;
  CookieBound cookieBound;
  std::vector<std::string> cookiesLastUsed;  // carried by the last request or set by its answer
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

Status HttpClient::Impl::transfer(Hop& hop, const HttpTarget& target, std::string_view method,
                                  const std::string& body, const std::vector<HttpHeader>& headers,
                                  const RequestLimits& bounds, Clock::time_point deadline) {
  const std::string where = describe(method, target.url);
  const Clock::time_point start = Clock::now();
  if (std::optional<Error> stopped = abandoned(bounds, where)) return std::unexpected(*stopped);
  const Result<long> timeoutMs = remainingMs(bounds, deadline, start, where);
  if (!timeoutMs) return std::unexpected(timeoutMs.error());

  // Options stick to a reused handle: start from scratch on every request. The
  // reset keeps the cookies, connections and caches.
  curl_easy_reset(easy);
  char errorText[CURL_ERROR_SIZE] = {};
  const HeaderLists lists = headerLists(method, headers, settings.userAgent);
  const std::string proxy = selectProxy(target.scheme, target.host, target.port);
  setConnectionOptions(target, proxy, *timeoutMs, errorText);
  setRequestOptions(hop, method, body, lists);
  const HandleDetach detach{easy};
  prepareHop(hop, target, proxy, bounds, start);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail(where + ": cannot start");

  CURLcode result = CURLE_OK;
  const std::optional<Error> ownFailure = runLoop(hop, target, bounds, where, result);
  curl_multi_remove_handle(multi, easy);
  if (ownFailure) return std::unexpected(*ownFailure);
  return outcome(hop, result, errorText, where);
}

void HttpClient::Impl::setConnectionOptions(const HttpTarget& target, const std::string& proxy,
                                            long timeoutMs, char* errorText) {
  curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A name lookup runs on a thread of libcurl's; ending a request would wait for
  // it, and a resolver that never answers would then hold the request far past
  // its bounds. The thread is let go instead and ends on its own.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connection.connect.count()));
  if (timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  setTrustOptions();
  // One request per cycle gains nothing from HTTP/2, and HTTP/2 with gzip drops
  // complete answers behind some servers: HTTP/1.1 only, over TLS too (ALPN).
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // The in-memory cookie store, switched on once per handle: it outlives every
  // reset. (A cookie file name, even "", would be dropped unfreed by each reset;
  // an empty cookie line switches the store on and adds nothing.)
  if (!cookieEngineOn) {
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "");
    cookieEngineOn = true;
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // our choice above, not libcurl's reading
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

void HttpClient::Impl::setTrustOptions() {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.trustedAuthorities.empty()) return;
  // Exactly these authorities: neither the system's bundle nor its directory.
  curl_blob authorities{settings.trustedAuthorities.data(), settings.trustedAuthorities.size(),
                        CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &authorities);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

void HttpClient::Impl::setRequestOptions(Hop& hop, std::string_view method, const std::string& body,
                                         const HeaderLists& lists) {
  curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lists.request.get());
  curl_easy_setopt(easy, CURLOPT_PROXYHEADER, lists.proxy.get());
  if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") {
      std::string verb(method);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());  // copied by libcurl
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &hop);
  // The request's own headers, to learn which cookies it carried; libcurl's
  // other notes go nowhere.
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &hop);
}

void HttpClient::Impl::prepareHop(Hop& hop, const HttpTarget& target, const std::string& proxy,
                                  const RequestLimits& bounds, Clock::time_point start) {
  hop.easy = easy;
  hop.beforeSending = [this] { boundCookies(); };
  hop.tunnelled = !proxy.empty() && target.scheme == "https";
  hop.lastData = start;
  if (bounds.slowest.bytes > 0 && bounds.slowest.window.count() > 0) {
    hop.rate.emplace(bounds.slowest.bytes, bounds.slowest.window, start);
  }
}

std::optional<Error> HttpClient::Impl::runLoop(Hop& hop, const HttpTarget& target,
                                               const RequestLimits& bounds,
                                               const std::string& where, CURLcode& result) {
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      return Error{where + ": transfer loop failed"};
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      return std::nullopt;
    }
    milliseconds wait = kLoopTick;
    std::optional<Error> passed =
        passedBound(hop, target, bounds, settings.connection, where, Clock::now(), wait);
    if (passed) return passed;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(1, wait.count())), nullptr);
  }
}

void HttpClient::Impl::boundCookies() {
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  std::vector<std::string> store;
  for (curl_slist* item = list; item != nullptr; item = item->next) store.emplace_back(item->data);
  curl_slist_free_all(list);
  std::optional<std::vector<std::string>> kept = cookieBound.keep(store, cookiesLastUsed);
  if (!kept) return;
  // Put back in the order they came, so libcurl's own order stays theirs.
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  for (const std::string& line : *kept) curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
}

Result<long> HttpClient::Impl::perform(const HttpRequest& request, BodySink& sink,
                                       const RequestLimits& bounds,
                                       std::vector<HttpHeader>* finalHeaders) {
  if (multi == nullptr || easy == nullptr) {
    return fail(describe(request.method, request.url) + ": cannot set up the HTTP client");
  }
  const Clock::time_point deadline = Clock::now() + bounds.total;
  std::string method = request.method;
  std::string url = request.url;
  std::vector<HttpHeader> headers = request.headers;
  std::string redirectedFrom;  // the request that answered with the redirect
  bool wentOverHttps = false;
  for (int number = 1;; ++number) {
    Result<HttpTarget> target = checkHttpUrl(url);
    if (!target) return fail(describe(method, url) + ": " + target.error().message);
    if (wentOverHttps && target->scheme == "http" && !request.mayLeaveHttps) {
      // What came over https must not be handed over to anyone on the path.
      return fail(redirectedFrom + ": refusing the redirect from https to plain http \"" +
                  withoutUserInfo(url) + "\"");
    }
    wentOverHttps = wentOverHttps || target->scheme == "https";
    Hop hop;
    hop.sink = &sink;
    hop.lastAllowed = number == kMaxRequestsPerChain;
    hop.bodyBound = bounds.bodyBytes;
    Status done = transfer(hop, *target, method, request.body, headers, bounds, deadline);
    cookiesLastUsed = cookiesUsed(hop);  // a failed request may have used some too
    if (!done) return std::unexpected(done.error());
    if (!hop.redirect) {
      if (finalHeaders != nullptr) *finalHeaders = std::move(hop.headers);
      return hop.status;
    }
    char* next = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return fail(describe(method, url) + ": cannot follow the redirect to \"" +
                  withoutUserInfo(findHeader(hop.headers, "Location")->value) + "\"");
    }
    redirectedFrom = describe(method, url);
    url = next;
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      method = "GET";
      std::erase_if(headers, [](const HttpHeader& header) {
        return equalsIgnoringCase(header.name, "Content-Type") ||
               equalsIgnoringCase(header.name, "Content-Length");
      });
    }
  }
}

HttpClient::HttpClient(HttpClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const RequestLimits& limits) {
  MemorySink sink;
  HttpResponse response;
  Result<long> status = impl_->perform(request, sink, limits, &response.headers);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  response.body = std::move(sink.body());
  return response;
}

Result<long> HttpClient::stream(const HttpRequest& request, BodySink& sink,
                                const RequestLimits& limits) {
  return impl_->perform(request, sink, limits, nullptr);
}

}  // namespace ota
