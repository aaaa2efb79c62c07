/*
 * Runs a dbus-daemon from a generated configuration and connects to it over a unix socket in a
 * temporary directory. A loop on a second thread then dispatches incoming calls until a flag stops
 * it. Objects go on the connection before that thread starts, and it is joined before the
 * connection is released. A second class only listens on such a socket, so its clients connect but
 * get no reply.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

extern char** environ;

namespace ota::testing {

using namespace std::chrono_literals;

PrivateBus::PrivateBus() {
  const std::string socket = dir_.path() + "/bus";
  address_ = "unix:path=" + socket;
  const std::string config = dir_.path() + "/bus.conf";
  std::ofstream(config) << "<busconfig><type>custom</type><listen>" << address_
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                           "<allow own=\"*\"/><allow user=\"*\"/></policy>"
                           "</busconfig>\n";
  std::string configArg = "--config-file=" + config;
  char* argv[] = {const_cast<char*>("dbus-daemon"), configArg.data(), const_cast<char*>("--nofork"),
                  nullptr};
  // Its complaints (it cannot raise its descriptor limit) go to a file.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() + "/daemon.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // The destructor signals only a pid above 0, so a failed spawn leaves it nothing to kill or
    // reap.
    daemon_ = 0;
    ADD_FAILURE() << "cannot start dbus-daemon";
    return;
  }
  struct stat st {};
  // The daemon creates its socket some time after the spawn returns: up to 500 tries 10 ms apart,
  // about 5 s, before connecting regardless.
  for (int i = 0; i < 500 && ::stat(socket.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
      sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
    ADD_FAILURE() << "cannot connect to the private bus at " << address_;
  }
}

PrivateBus::~PrivateBus() {
  // The thread uses bus_, so it is joined first; the daemon goes last, so the flush still has a
  // peer.
  stopServing();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
}

void PrivateBus::serve() {
  loop_ = std::thread([this] {
    while (!stop_) {
      {
        // Held until no message is left to process, but released for the wait, so a test can take
        // the mutex between rounds.
        std::lock_guard lock(mutex_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
      }
      // The timeout is in microseconds: an idle loop looks at stop_ again after 20 ms.
      sd_bus_wait(bus_, 20'000);
    }
  });
}

void PrivateBus::stopServing() {
  // Never reset, so serving cannot resume; a second call finds nothing to join.
  stop_ = true;
  if (loop_.joinable()) loop_.join();
}

SilentBroker::SilentBroker() {
  const std::string path = dir_.path() + "/bus";
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // Nothing calls accept(): connections complete in the kernel's backlog and the client waits for
  // an answer.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, SOMAXCONN) != 0) {
    ADD_FAILURE() << "cannot listen at " << path;
  }
  address_ = "unix:path=" + path;
}

SilentBroker::~SilentBroker() { ::close(fd_); }

}  // namespace ota::testing
