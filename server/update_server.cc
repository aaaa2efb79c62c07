#include "update_server.h"

#include "options.h"
#include "version_query.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace ota_server {

namespace {

constexpr const char* kJson = "application/json";

// What the query handler learnt, for the log line the logger writes right after
// the answer, on the same worker thread.
struct RequestNote {
  std::optional<std::string> deviceId;
  std::optional<std::string> version;
};
// Being one per thread, it keeps requests handled at the same time apart. The pre-routing handler
// clears it, the query and package handlers fill it, and logRequest takes it.
thread_local RequestNote currentNote;

// The brackets keep an IPv6 address apart from the port, as in [::1]:40112.
std::string peerOf(const httplib::Request& request) {
  bool v6 = request.remote_addr.find(':') != std::string::npos;
  return (v6 ? "[" + request.remote_addr + "]" : request.remote_addr) + ":" +
         std::to_string(request.remote_port);
}

void setError(httplib::Response& response, int status, std::string_view message) {
  response.status = status;
  response.set_content(errorBody(status, message), kJson);
}

// Reads the package piece by piece as the connection takes it.
bool sendPackagePiece(int fd, size_t offset, size_t length, httplib::DataSink& sink) {
  // A call sends at most 64 KiB even when length is the whole rest; the library calls again with a
  // higher offset until all is sent.
  char buffer[64 * 1024];
  size_t wanted = std::min(length, sizeof buffer);
  ssize_t n;
  do {
    // pread takes its offset with each call and does not depend on the descriptor's file position.
    n = ::pread(fd, buffer, wanted, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;  // shorter than at start: end the connection, not the body
  return sink.write(buffer, static_cast<size_t>(n));
}

}  // namespace

UpdateServer::UpdateServer(Catalogue catalogue, Assignments assignments, std::string defaultVersion,
                           std::ostream& log)
    : catalogue_(std::move(catalogue)),
      assignments_(std::move(assignments)),
      defaultVersion_(std::move(defaultVersion)),
      log_(log),
      http_(std::make_unique<httplib::Server>()) {}

// Defined here because deleting the httplib::Server needs its full type.
UpdateServer::~UpdateServer() = default;

std::expected<std::unique_ptr<UpdateServer>, std::string> UpdateServer::bind(
    Catalogue catalogue, Assignments assignments, ServerSettings settings, std::ostream& log) {
  std::unique_ptr<UpdateServer> server(new UpdateServer(
      std::move(catalogue), std::move(assignments), std::move(settings.defaultVersion), log));
  // Must come before binding: the socket options set in it are applied when the library creates
  // the socket.
  server->installRoutes();
  if (settings.port == 0) {
    server->port_ = server->http_->bind_to_any_port(settings.host);
    if (server->port_ <= 0) return std::unexpected("cannot listen on " + settings.host);
  } else {
    if (!server->http_->bind_to_port(settings.host, settings.port)) {
      return std::unexpected("cannot listen on " + httpBaseUrl(settings.host, settings.port));
    }
    server->port_ = settings.port;
  }
  // Worked out after binding, since with port 0 the default address needs the number the system
  // chose.
  server->publicUrl_ = settings.publicUrl.value_or(httpBaseUrl(settings.host, server->port_));
  return server;
}

void UpdateServer::installRoutes() {
  http_->set_payload_max_length(1 << 20);
  http_->set_keep_alive_timeout(kKeepAliveSeconds);
  http_->set_read_timeout(kReadTimeoutSeconds, 0);
  http_->new_task_queue = [] { return new httplib::ThreadPool(kServerWorkers); };
  // An answer goes out in two writes, head and body; without this the body of
  // each answer after the first on a kept-alive connection waits for the
  // client's delayed acknowledgement (about 40 ms).
  http_->set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which lets a second server bind
  // the same port and take part of the requests; a restart needs SO_REUSEADDR only.
  http_->set_socket_options([](socket_t socket) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  http_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    currentNote = RequestNote{};
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_->Post(std::string(kVersionQueryPath),
              [this](const httplib::Request& request, httplib::Response& response) {
                answerQuery(request, response);
              });
  http_->Get(R"(/packages/([^/]+)/main)",
             [this](const httplib::Request& request, httplib::Response& response) {
               servePackage(request, response);
             });
  // Unknown paths and statuses set by the library itself get a JSON error body too.
  http_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                   httplib::Response& response) {
    if (!response.body.empty() || response.content_provider_) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    setError(response, response.status, response.status == 404 ? "no such path" : "request failed");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        setError(response, 500, "internal error");
      });
  http_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    logRequest(request, response);
  });
}

void UpdateServer::answerQuery(const httplib::Request& request, httplib::Response& response) {
  QueryAnswer answer = answerVersionQuery(
      ReleasePlan{catalogue_, assignments_, defaultVersion_, publicUrl_}, request.body);
  response.status = answer.status;
  response.set_content(answer.body, kJson);
  // Comes last because it moves the texts out of answer. The logger sees only the request and the
  // response, so this is how it learns them.
  currentNote = RequestNote{std::move(answer.deviceId), std::move(answer.version)};
}

void UpdateServer::servePackage(const httplib::Request& request, httplib::Response& response) {
  const Release* release = catalogue_.find(request.matches[1].str());
  if (release == nullptr) return setError(response, 404, "no such package");

  int fd = ::open(release->packagePath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 ||
      static_cast<std::uint64_t>(status.st_size) != release->size) {
    if (fd >= 0) ::close(fd);
    // Its MD5 was taken at start; a package changed since then would fail its check.
    return setError(response, 500,
                    "package " + release->version + " changed since the server started");
  }
  currentNote.version = release->version;
  // A strong validator, so that a device resumes a download that broke: the
  // digest names exactly these bytes.
  response.set_header("ETag", "\"" + release->md5 + "\"");
  response.set_content_provider(
      release->size, "application/octet-stream",
      [fd](size_t offset, size_t length, httplib::DataSink& sink) {
        return sendPackagePiece(fd, offset, length, sink);
      },
      [fd](bool) { ::close(fd); });
}

void UpdateServer::logRequest(const httplib::Request& request, const httplib::Response& response) {
  RequestNote note = std::exchange(currentNote, RequestNote{});
  std::optional<std::string> userAgent;
  if (request.has_header("User-Agent")) userAgent = request.get_header_value("User-Agent");
  log_.write(RequestLogEntry{std::chrono::system_clock::now(), peerOf(request), request.method,
                             request.target.empty() ? request.path : request.target,
                             response.status, std::move(note.deviceId), std::move(note.version),
                             std::move(userAgent)});
}

bool UpdateServer::run() {
  // The order matters: run() sets runStarted_ before it reads stopRequested_, and stop() sets
  // stopRequested_ before it reads runStarted_. So at least one of them notices the other; with
  // either pair swapped, a stop could be lost.
  runStarted_ = true;
  // A stop that came first counts as success, because main reports false as a failure to listen.
  bool listened = stopRequested_ ? true : http_->listen_after_bind();
  // Releases a stop() that is still waiting when listening has failed or ended.
  runFinished_ = true;
  return listened;
}

void UpdateServer::stop() {
  stopRequested_ = true;
  if (!runStarted_) return;  // run() sees the request and returns at once
  // The library ignores stop() until its accept loop has begun.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Ends when the accept loop runs, when run() is over, or after five seconds, so a stop cannot
  // hang here.
  while (!http_->is_running() && !runFinished_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Makes listen_after_bind return, which lets run() finish.
  http_->stop();
}

}  // namespace ota_server
