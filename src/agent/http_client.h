// An HTTP client with the agent's fixed settings, on libcurl.
//
// One client keeps its own cookies and idle connections for its lifetime.
// Redirects are followed by the client itself (301, 302, 303 turn into a GET
// without body; 307, 308 repeat the request), at most ten requests per chain.
// Only http and https addresses are ever requested. Proxies come from
// HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or their lower-case forms).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace ota {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order, besides the client's own
  std::string body;
};

// Bounds for one request chain; zero means no bound.
struct RequestLimits {
  std::chrono::milliseconds total{0};  // whole chain, redirects included
  std::chrono::milliseconds stall{0};  // longest time without receiving any data
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final answer
  std::string body;                 // gzip content encoding already undone

  // The first header of that name, ignoring case; empty when absent.
  std::string header(std::string_view name) const;
};

// Receives the body of the final answer of a chain, as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once, when the final answer's headers are in (also for an empty body).
  virtual Status begin(long status) = 0;
  virtual Status write(std::string_view chunk) = 0;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the final answer's body into memory.
  Result<HttpResponse> send(const HttpRequest& request, const RequestLimits& limits = {});

  // Sends the request and streams the final answer's body into sink. Returns the
  // final status; a failure of the sink ends the transfer and is returned as is.
  Result<long> stream(const HttpRequest& request, BodySink& sink,
                      const RequestLimits& limits = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ota
