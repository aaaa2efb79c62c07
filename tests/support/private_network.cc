#include "support/private_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ota::testing {

namespace {

constexpr const char* kResolverConfiguration = "/etc/resolv.conf";

struct State {
  bool entered = false;
  bool privateMounts = false;
  std::string reason = "the private network was not entered";
};

State& state() {
  static State current;
  return current;
}

// Runs a shell command; its exit status, with what it printed in output.
int run(const std::string& command, std::string* output) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 512> buffer;
  while (size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    output->append(buffer.data(), got);
  }
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void runOrFail(const std::string& command) {
  std::string output;
  if (run(command, &output) != 0) ADD_FAILURE() << command << ": " << output;
}

}  // namespace

bool PrivateNetwork::enter(bool privateMounts) {
  State& s = state();
  if (s.entered) return true;
  if (::geteuid() != 0) {
    s.reason = "a network namespace of its own needs root";
    return false;
  }
  if (::unshare(CLONE_NEWNET | (privateMounts ? CLONE_NEWNS : 0)) != 0) {
    s.reason = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  // Nothing mounted here may reach the machine's own mount namespace.
  if (privateMounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    s.reason = std::string("making mounts private: ") + std::strerror(errno);
    return false;
  }
  std::string output;
  if (run("ip link set dev lo up", &output) != 0) {
    s.reason = "ip link set dev lo up: " + output;
    return false;
  }
  s.entered = true;
  s.privateMounts = privateMounts;
  s.reason.clear();
  return true;
}

bool PrivateNetwork::entered() { return state().entered; }

const std::string& PrivateNetwork::reason() { return state().reason; }

void PrivateNetwork::shape(const std::string& rate) {
  runOrFail("ip link set dev lo mtu 1500");
  // A bucket of 16 KiB and at most 400 ms of queue, as a cellular modem would.
  runOrFail("tc qdisc replace dev lo root tbf rate " + rate + " burst 16kb latency 400ms");
}

void PrivateNetwork::setLinkUp(bool up) {
  runOrFail(std::string("ip link set dev lo ") + (up ? "up" : "down"));
}

SilentNameServer::SilentNameServer() {
  // Only ever inside the private mount namespace: never the machine's own file.
  if (!state().privateMounts) {
    failure_ = "the private network was not entered with private mounts";
    return;
  }
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Questions queue up unread on the socket: no answer, and no refusal either.
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    failure_ = std::string("binding 127.0.0.1:53: ") + std::strerror(errno);
    return;
  }
  // Long waits, so a lookup that is waited for holds a request for minutes.
  const std::string configuration = dir_ / "resolv.conf";
  writeFile(configuration, "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
  if (::mount(configuration.c_str(), kResolverConfiguration, nullptr, MS_BIND, nullptr) != 0) {
    failure_ = std::string("bind-mounting ") + kResolverConfiguration + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SilentNameServer::~SilentNameServer() {
  if (mounted_) ::umount2(kResolverConfiguration, MNT_DETACH);
  if (socket_ >= 0) ::close(socket_);
}

}  // namespace ota::testing
