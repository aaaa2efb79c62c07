// An HTTP proxy on 127.0.0.1 that only tunnels (CONNECT), for HTTPS through a
// proxy. Whatever host a client names, its tunnel leads to 127.0.0.1:<target
// port>, so a test can use a made-up host name that only the proxy "resolves".
// Stopped, with every tunnel closed, when the object goes away.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ota::testing {

class ConnectProxy {
 public:
  // upstreamDelay: how long each CONNECT waits before the proxy connects to the
  // target (a slow upstream), cut short when the proxy stops.
  explicit ConnectProxy(int targetPort, std::chrono::milliseconds upstreamDelay = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", for HTTPS_PROXY.
  std::string address() const;
  // The request line of every request, in order ("CONNECT update.test:443 HTTP/1.1").
  std::vector<std::string> requests();

 private:
  void run();
  void tunnel(int client);
  bool stopping();

  int targetPort_;
  std::chrono::milliseconds upstreamDelay_;
  int listenFd_ = -1;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<std::thread> tunnels_;
};

}  // namespace ota::testing
