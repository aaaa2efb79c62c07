#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace ota::testing {

namespace {

// The longest silence allowed while a request is read, not a limit on the whole request: serve()
// restarts it with each piece of data.
constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr int kPollTickMs = 20;

std::string loopbackUrl(int port, std::string_view path, std::string_view scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Offset just past the blank line that ends the headers, or npos.
size_t headersEnd(std::string_view message) {
  // The 4 skips the blank line itself: in "A\r\n\r\nB" the match is at 1 and the result 5, where
  // "B" starts.
  size_t end = message.find("\r\n\r\n");
  return end == std::string_view::npos ? end : end + 4;
}

// Finds the header line named name; returns the value's position and length.
bool findHeader(std::string_view message, std::string_view name, std::string_view* value) {
  // The result is a view into message, so it must not outlive it, and *value is untouched when
  // nothing matches. Of repeated headers the first wins. A message without a blank line is
  // searched as far as it goes.
  size_t end = headersEnd(message);
  std::string_view head = message.substr(0, end == std::string_view::npos ? message.size() : end);
  size_t lineStart = head.find("\r\n");  // skip the request or status line
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    size_t lineEnd = head.find("\r\n", lineStart);
    // A line without its "\r\n" is cut short and does not count; an empty one is the blank line
    // that ends the headers.
    if (lineEnd == std::string_view::npos || lineEnd == lineStart) break;
    std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    size_t colon = line.find(':');
    // Comparing the colon's position first makes the lengths equal, so "Content-Length-X" with its
    // colon at 16 cannot match the 14 letters of "Content-Length". It also rules out a line with
    // no colon, and keeps strncasecmp within the line.
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view rest = line.substr(colon + 1);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      *value = rest;
      return true;
    }
    lineStart = lineEnd;
  }
  return false;
}

}  // namespace

std::unique_ptr<httplib::Server> makeTlsServer(const TlsIdentity& tls) {
  // The BIOs read straight from the buffers of tls without copying them, so they are used and
  // freed within this call.
  BIO* certificateText =
      BIO_new_mem_buf(tls.certificatePem.data(), static_cast<int>(tls.certificatePem.size()));
  BIO* keyText = BIO_new_mem_buf(tls.keyPem.data(), static_cast<int>(tls.keyPem.size()));
  X509* certificate = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
  BIO_free(certificateText);
  BIO_free(keyText);
  std::unique_ptr<httplib::SSLServer> server;
  if (certificate != nullptr && key != nullptr) {
    server = std::make_unique<httplib::SSLServer>(certificate, key);  // takes references of its own
  }
  // These references are given up before the check below may throw, and both calls accept null
  // when the PEM text could not be read.
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!server || !server->is_valid()) {
    throw std::runtime_error("makeTlsServer: cannot use the certificate and key");
  }
  return server;
}

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& setup)
    : server_(std::make_unique<httplib::Server>()) {
  start(setup);
}

LoopbackServer::LoopbackServer(const TlsIdentity& tls,
                               const std::function<void(httplib::Server&)>& setup)
    : server_(makeTlsServer(tls)), scheme_("https") {
  start(setup);
}

void LoopbackServer::start(const std::function<void(httplib::Server&)>& setup) {
  // cpp-httplib's stop() waits out idle keep-alive connections; one request per
  // connection keeps the destructor quick. setup may turn keep-alive back on.
  server_->set_keep_alive_max_count(1);
  // Handlers are registered before the port is bound, so no connection can arrive ahead of them.
  if (setup) setup(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The thread has not started yet, so throwing leaves nothing to join.
  if (port_ <= 0) throw std::runtime_error("LoopbackServer: cannot bind to 127.0.0.1");
  // The socket listens from bind_to_any_port on; connections wait in its backlog
  // until the thread below accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() {
  {
    // The flag and the wake-up come before stop() and join(), because a handler inside pause()
    // would otherwise hold up the join for its full duration.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return loopbackUrl(port_, path, scheme_);
}

// Gives true when the whole duration went by and false when the server is stopping, at once if it
// already was. Meant for a handler, which can then give up early.
bool LoopbackServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

RawServer::RawServer(std::vector<RawAnswer> answers) : answers_(std::move(answers)) {
  listenFd_ = listenOnLoopback("RawServer", &port_);
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  ::close(listenFd_);
}

std::string RawServer::url(std::string_view path) const { return loopbackUrl(port_, path); }

// The connection count is not reset, so the new list is entered at the current count: after 3
// connections the next one takes index 3, or the last answer if the list is shorter.
void RawServer::setAnswers(std::vector<RawAnswer> answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
}

std::vector<std::string> RawServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

int RawServer::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

void RawServer::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd waiting{listenFd_, POLLIN, 0};
    if (::poll(&waiting, 1, kPollTickMs) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    RawAnswer answer;
    {
      std::lock_guard lock(mutex_);
      if (!answers_.empty()) {
        // The last answer repeats: with two answers, connections 0, 1 and 2 get answers 0, 1 and
        // 1. The copy is made under the lock so that setAnswers() cannot change it while it is
        // being sent.
        answer = answers_[std::min<size_t>(connections_, answers_.size() - 1)];
      }
      ++connections_;
    }
    // Connections are served one at a time; others wait in the backlog until this returns.
    serve(fd, answer);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

void RawServer::serve(int fd, const RawAnswer& answer) {
  std::string request;
  // While this is npos the loop keeps reading, since no request is that long.
  size_t wanted = std::string::npos;  // total request length, once the headers are in
  auto lastData = std::chrono::steady_clock::now();
  while (request.size() < wanted) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (std::chrono::steady_clock::now() - lastData > kReadLimit) return;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, kPollTickMs) <= 0) continue;
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    lastData = std::chrono::steady_clock::now();
    request.append(buffer, static_cast<size_t>(got));
    size_t end = headersEnd(request);
    if (wanted == std::string::npos && end != std::string::npos) {
      std::string_view length;
      // Headers of 60 bytes with "Content-Length: 5" make 65 wanted; without that header reading
      // stops at 60. Computed once, when the blank line is first seen.
      wanted = end;
      if (findHeader(request, "Content-Length", &length)) {
        wanted += std::strtoull(std::string(length).c_str(), nullptr, 10);
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (!sendAll(fd, answer.head)) return;
  if (answer.stall.count() > 0) {
    std::unique_lock lock(mutex_);
    // A true result means the server is stopping, so the tail is left unsent and the destructor
    // need not wait out the stall.
    if (wake_.wait_for(lock, answer.stall, [this] { return stopping_; })) return;
  }
  sendAll(fd, answer.tail);
}

// Binding to port 0 lets the system choose a free port, which getsockname then reports. The caller
// owns the returned descriptor; on failure it is closed here and *port is not written.
int listenOnLoopback(const char* who, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen on 127.0.0.1");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into a false result, where SIGPIPE would by default end the whole test process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Each line in extraHeaders must bring its own "\r\n", because the blank line is added directly
// after it: "X-A: 1\r\n" with body "hi" gives a Content-Length of 2.
std::string rawAnswer(int status, std::string_view extraHeaders, std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += "Connection: close\r\n";  // RawServer closes after every answer
  answer += extraHeaders;
  answer += "\r\n";
  answer += body;
  return answer;
}

// An absent header and one with an empty value both give an empty string; hasHeader() tells them
// apart.
std::string rawHeader(std::string_view message, std::string_view name) {
  std::string_view value;
  return findHeader(message, name, &value) ? std::string(value) : std::string();
}

bool hasHeader(std::string_view message, std::string_view name) {
  std::string_view value;
  return findHeader(message, name, &value);
}

std::string rawBody(std::string_view message) {
  size_t end = headersEnd(message);
  return end == std::string_view::npos ? std::string() : std::string(message.substr(end));
}

std::string gzipped(std::string_view data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzipped: deflateInit2 failed");
  }
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH must reach
  // Z_STREAM_END.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // Cut to the bytes really written, then the stream is released before the result is checked, so
  // a throw does not leak it.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("gzipped: deflate failed");
  return out;
}

}  // namespace ota::testing
