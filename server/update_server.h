// The HTTP side of ota-server: the version query, package downloads, a log line
// per request.
#pragma once

#include "assignments.h"
#include "catalogue.h"
#include "request_log.h"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ota_server {

// Each connection holds one worker for as long as it is open, so what an idle
// or slow client can hold is bounded: a keep-alive connection idle for a second
// is closed, and so is one whose request stalls for 2 s (between two reads);
// and there are many more workers than the library's default (the cores less
// one), so that a few such clients delay no one. Answers are sent without
// waiting to fill a segment (TCP_NODELAY).
inline constexpr int kServerWorkers = 64;
inline constexpr int kKeepAliveSeconds = 1;
inline constexpr int kReadTimeoutSeconds = 2;

struct ServerSettings {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string defaultVersion;
  std::optional<std::string> publicUrl;  // default: http://host:port
};

class UpdateServer {
 public:
  // Binds the listening socket; requests are answered once run() is called.
  static std::expected<std::unique_ptr<UpdateServer>, std::string> bind(Catalogue catalogue,
                                                                        Assignments assignments,
                                                                        ServerSettings settings,
                                                                        std::ostream& log);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  int port() const { return port_; }
  const std::string& publicUrl() const { return publicUrl_; }

  // Answers requests until stop(); false when listening failed.
  bool run();
  // Ends run() from any thread, also when it has not started yet.
  void stop();

 private:
  UpdateServer(Catalogue catalogue, Assignments assignments, std::string defaultVersion,
               std::ostream& log);
  void installRoutes();
  void answerQuery(const httplib::Request& request, httplib::Response& response);
  void servePackage(const httplib::Request& request, httplib::Response& response);
  void logRequest(const httplib::Request& request, const httplib::Response& response);

  Catalogue catalogue_;
  Assignments assignments_;
  std::string defaultVersion_;
  std::string publicUrl_;
  int port_ = 0;
  RequestLog log_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<bool> runStarted_ = false;
  std::atomic<bool> runFinished_ = false;
  std::atomic<bool> stopRequested_ = false;
};

}  // namespace ota_server
