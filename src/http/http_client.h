// An HTTP client with the agent's fixed settings, on libcurl.
//
// It speaks HTTP/1.1 only. One client keeps its own cookies and idle
// connections for its lifetime; its cookies within a bound (http/cookie_bound.h),
// the least recently used going first. Redirects are followed by the client
// itself (301, 302, 303 turn into a GET without body; 307, 308 repeat the
// request), at most ten requests per chain.
// Only http and https addresses are ever requested, and a chain that went over
// https stays there unless the request allows otherwise. Proxies come from
// HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or their lower-case forms).
//
// HTTPS servers must present a chain to a trusted authority that matches the
// host name: the client's own authorities when it has any, else the system's
// store.
//
// Every request carries the client's "User-Agent" and "Accept-Encoding: gzip"
// (unless the caller gives an Accept-Encoding of its own) besides the caller's
// headers and the stored cookies; never "Accept", "Expect" or a Content-Type the
// caller did not give. A gzip answer is decoded by the client, whatever was asked.
// Failure messages start with the method and the address (without user-info).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "stop_request.h"

namespace ota {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" sends no body; any other method sends body
  std::string url;
  // Sent in this order, besides the client's own. Content-Length is always
  // the body's length; one given here is dropped.
  std::vector<HttpHeader> headers;
  std::string body;
  // Whether a redirect may lead from https to plain http. When false, once a
  // request of the chain went over https, a redirect to http fails the chain.
  bool mayLeaveHttps = false;
};

// The least a transfer must receive: `bytes` within every `window`.
struct TransferRate {
  size_t bytes = 0;
  std::chrono::milliseconds window{0};
};

// Bounds for one request chain; zero means no bound. The times are real time.
struct RequestLimits {
  std::chrono::milliseconds total{0};  // whole chain, redirects included
  // Longest time without receiving any data, counted from the start of each
  // request of the chain (so connection set-up counts too).
  std::chrono::milliseconds stall{0};
  // Fewer bytes than this within one window fails the request, counted the same
  // way, so a peer that trickles a byte now and then cannot hold it for ever.
  TransferRate slowest{};
  // Most bytes of the final answer's body, after gzip decoding, that reach the
  // sink; a longer body fails the request and no more of it is read.
  size_t bodyBytes = 0;
  // Once it is requested, a request under way fails within a tick of the
  // client's loop, and a later one fails before it connects: "<method> <url>:
  // abandoned on SIGTERM". nullptr: never.
  const StopRequest* stop = nullptr;
};

// The connection bounds, fixed for the agent; tests shorten them.
struct ConnectionLimits {
  std::chrono::milliseconds connect{30'000};  // name lookup, TCP and TLS together
  // From TCP connected, or through a proxy from the tunnel up, to TLS done.
  std::chrono::milliseconds tlsHandshake{10'000};
};

// What every request of one client carries and trusts. The agent's come from its
// build settings, which only the entry reads; tests give their own.
struct HttpClientSettings {
  std::string userAgent{};           // the "User-Agent" of every request; empty: none is sent
  std::string trustedAuthorities{};  // PEM certificates; empty: the system's store
  ConnectionLimits connection{};
};

struct HttpResponse {
  long status = 0;
  // Of the final answer. When the client undid a gzip encoding, its
  // Content-Encoding and Content-Length headers are left out.
  std::vector<HttpHeader> headers;
  std::string body;  // gzip content encoding already undone

  // The first header of that name, ignoring case; empty when absent.
  std::string header(std::string_view name) const;
};

// The final answer of a chain as its body begins.
struct AnswerHead {
  long status = 0;
  // As in HttpResponse::headers: without the encoding's headers when decoded.
  const std::vector<HttpHeader>& headers;
  // The client undid a gzip content encoding: the body's bytes are not the
  // bytes the server sent, so no range of them can be asked for.
  bool decoded = false;

  // The first header of that name, ignoring case; empty when absent.
  std::string header(std::string_view name) const;
};

// Receives the body of the final answer of a chain, as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once, when the final answer's headers are in (also for an empty body).
  virtual Status begin(const AnswerHead& head) = 0;
  virtual Status write(std::string_view chunk) = 0;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the final answer's body into memory.
  Result<HttpResponse> send(const HttpRequest& request, const RequestLimits& limits = {});

  // Sends the request and streams the final answer's body into sink. Returns the
  // final status; a failure of the sink ends the transfer and is returned as is.
  // Bodies of followed redirects never reach the sink.
  Result<long> stream(const HttpRequest& request, BodySink& sink, const RequestLimits& limits = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ota
