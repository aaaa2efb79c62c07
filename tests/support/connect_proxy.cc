#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace ota::testing {

namespace {

constexpr int kTickMs = 20;
constexpr auto kHeadLimit = std::chrono::seconds(5);

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(int targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("ConnectProxy: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  for (std::thread& t : tunnels_) t.join();
  ::close(listenFd_);
}

std::string ConnectProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ConnectProxy::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void ConnectProxy::run() {
  while (!stopping()) {
    pollfd waiting{listenFd_, POLLIN, 0};
    if (::poll(&waiting, 1, kTickMs) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only this thread touches tunnels_ until the destructor joins it.
    tunnels_.emplace_back([this, client] {
      tunnel(client);
      ::close(client);
    });
  }
}

void ConnectProxy::tunnel(int client) {
  // The request head, up to its blank line.
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + kHeadLimit;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stopping() || std::chrono::steady_clock::now() > deadline) return;
    pollfd readable{client, POLLIN, 0};
    if (::poll(&readable, 1, kTickMs) <= 0) continue;
    char buffer[4096];
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<size_t>(got));
  }
  const std::string requestLine = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(requestLine);
  }
  if (!requestLine.starts_with("CONNECT ")) {
    const char refusal[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, refusal, sizeof refusal - 1);
    return;
  }
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target = loopback(targetPort_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    const char failure[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, failure, sizeof failure - 1);
    if (server >= 0) ::close(server);
    return;
  }
  const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (sendAll(client, established, sizeof established - 1) &&
      sendAll(server, early.data(), early.size())) {
    // Both ways until either side closes.
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping()) {
      if (::poll(ends, 2, kTickMs) <= 0) continue;
      bool open = true;
      for (int from = 0; from < 2 && open; ++from) {
        if (ends[from].revents == 0) continue;
        char buffer[65536];
        ssize_t got = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
        open = got > 0 && sendAll(ends[1 - from].fd, buffer, static_cast<size_t>(got));
      }
      if (!open) break;
    }
  }
  ::close(server);
}

}  // namespace ota::testing
