/*
 * Accepts loopback connections on one thread and hands each to a thread of its own, which reads
 * the request head, records its first line and, for CONNECT, copies bytes between client and
 * target until one end closes. Waits for input are cut into short polls, so a thread sees
 * stopping_ soon after the destructor sets it. mutex_ guards stopping_ and requests_, which the
 * test's thread and the proxy's threads share.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/loopback_server.h"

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

}  // namespace

ConnectProxy::ConnectProxy(int targetPort, std::chrono::milliseconds upstreamDelay)
    : targetPort_(targetPort), upstreamDelay_(upstreamDelay) {
  // The thread starts last because run() polls listenFd_, and in the body because mutex_,
  // stopping_ and tunnels_ are declared after thread_ and must be constructed first.
  listenFd_ = listenOnLoopback("ConnectProxy", &port_);
  thread_ = std::thread([this] { run(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // With the accept loop joined first, tunnels_ can no longer grow while the next loop walks it.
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
  // One deadline covers the whole head, so a client that trickles bytes is dropped after 5 seconds
  // too.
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
    // Recorded before the method check, so requests() also shows those refused with 405.
    std::lock_guard lock(mutex_);
    requests_.push_back(requestLine);
  }
  if (!requestLine.starts_with("CONNECT ")) {
    sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const auto upstreamAt = std::chrono::steady_clock::now() + upstreamDelay_;
  while (std::chrono::steady_clock::now() < upstreamAt) {
    if (stopping()) return;
    ::poll(nullptr, 0, kTickMs);
  }
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target = loopback(targetPort_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    if (server >= 0) ::close(server);
    return;
  }
  // Bytes read past the blank line already belong to the tunnel and would be lost if not passed
  // on: "CONNECT a:1 HTTP/1.1\r\n\r\nXY" leaves "XY". With none, sendAll succeeds without sending.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && sendAll(server, early)) {
    // Both ways until either side closes.
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping()) {
      if (::poll(ends, 2, kTickMs) <= 0) continue;
      bool open = true;
      for (int from = 0; from < 2 && open; ++from) {
        // A hang-up or error sets revents too; recv then gives what is left and after that 0 or
        // less, which ends both directions.
        if (ends[from].revents == 0) continue;
        char buffer[65536];
        ssize_t got = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
        open = got > 0 &&
               sendAll(ends[1 - from].fd, std::string_view(buffer, static_cast<size_t>(got)));
      }
      if (!open) break;
    }
  }
  ::close(server);
}

}  // namespace ota::testing
