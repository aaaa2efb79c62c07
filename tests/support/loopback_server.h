// HTTP servers on 127.0.0.1 for tests, each on an ephemeral port and a
// background thread of its own, stopped when the object goes away.
//
//   LoopbackServer: a cpp-httplib server for ordinary handlers.
//   RawServer: one connection at a time, for exact request bytes and for
//              answers no well-behaved server would give.
#pragma once

#include <httplib.h>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_authority.h"

namespace ota::testing {

// A cpp-httplib server that speaks TLS with the certificate and key of tls.
std::unique_ptr<httplib::Server> makeTlsServer(const TlsIdentity& tls);

// A cpp-httplib server listening on 127.0.0.1:<port> from the end of the
// constructor on. Register handlers in `setup` (run before listening) or through
// server() before the first request is sent.
//
// Each connection carries one request ("Connection: close"), as cpp-httplib's
// stop() would otherwise wait out idle keep-alive connections; a setup that
// calls set_keep_alive_max_count() changes that, at the price of a slower stop.
//
// Beware: cpp-httplib compresses text answers itself when the request accepts
// gzip, adds "Content-Type: text/plain" and Keep-Alive headers, and lists
// pseudo headers (REMOTE_ADDR, ...) in req.headers. Use RawServer for exact bytes.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& setup = {});
  // The same over TLS, presenting the certificate of tls.
  LoopbackServer(const TlsIdentity& tls, const std::function<void(httplib::Server&)>& setup);
  // Wakes handlers waiting in pause(), then stops the server and joins its thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>", or "https://..." over TLS.
  std::string url(std::string_view path) const;

  // For handlers that stall: waits for the given time, or less when the server is
  // being stopped. False when it was cut short by the stop.
  bool pause(std::chrono::milliseconds duration);

 private:
  void start(const std::function<void(httplib::Server&)>& setup);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// What RawServer sends on one connection once it has read a whole request: `head`,
// then a pause of `stall` (cut short by the destructor), then `tail`; then it
// closes the connection. To close mid-way, give a Content-Length longer than
// what follows.
struct RawAnswer {
  std::string head;
  std::chrono::milliseconds stall{0};
  std::string tail;
};

// Accepts one connection at a time on 127.0.0.1. Connection number i gets
// answers[i], or the last answer once they run out. A request is read up to the
// end of its headers plus Content-Length bytes of body (at most 5 s per read).
class RawServer {
 public:
  explicit RawServer(std::vector<RawAnswer> answers = {});
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;

  // Replaces the answers, for connections accepted from now on.
  void setAnswers(std::vector<RawAnswer> answers);
  // The raw bytes of every request read so far, one per connection, in order.
  std::vector<std::string> requests();
  // Connections accepted so far, including ones that sent no whole request.
  int connections();

 private:
  void run();
  void serve(int fd, const RawAnswer& answer);

  int listenFd_ = -1;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<RawAnswer> answers_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

// A TCP socket listening on 127.0.0.1 at an ephemeral port, which goes to *port.
// Throws std::runtime_error when there is none, naming who wanted it.
int listenOnLoopback(const char* who, int* port);
// Sends all of bytes; false when the peer is gone.
bool sendAll(int fd, std::string_view bytes);

// An answer with status line, Content-Length, "Connection: close" and the extra header lines given
// ("Name: value\r\n" each), then the body.
std::string rawAnswer(int status, std::string_view extraHeaders, std::string_view body);

// The value of the first header of that name (ignoring case) in raw request
// or answer bytes; empty when absent. hasHeader tells absent from empty.
std::string rawHeader(std::string_view message, std::string_view name);
bool hasHeader(std::string_view message, std::string_view name);
// The bytes after the blank line that ends the headers.
std::string rawBody(std::string_view message);

// data as one gzip member, for "Content-Encoding: gzip" answers.
std::string gzipped(std::string_view data);

}  // namespace ota::testing
