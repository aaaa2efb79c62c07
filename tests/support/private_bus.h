// For tests: a private D-Bus broker (a dbus-daemon of its own, in a temporary
// directory) with one connection to it served from a thread of the test, on
// which a test puts the objects it stands in for; and a broker that accepts
// connections and never says a word.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace ota::testing {

class PrivateBus {
 public:
  // Starts the broker and connects; a failure fails the test.
  PrivateBus();
  // Stops serving, then ends the broker.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=...", for a client or DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The served connection: objects and names are added to it before serve().
  sd_bus* connection() const { return bus_; }
  // Answers calls from a thread of its own, holding mutex() while it does.
  void serve();
  // Ends the thread; the owner calls it before what its objects use goes.
  void stopServing();
  std::mutex& mutex() { return mutex_; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t daemon_ = 0;
  sd_bus* bus_ = nullptr;
  std::mutex mutex_;
  std::atomic<bool> stop_ = false;
  std::thread loop_;
};

// A unix socket that takes connections (the kernel queues them) and never
// says a word: a broker stuck before it authenticates anyone.
class SilentBroker {
 public:
  SilentBroker();
  ~SilentBroker();
  SilentBroker(const SilentBroker&) = delete;
  SilentBroker& operator=(const SilentBroker&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  int fd_ = -1;
  std::string address_;
};

}  // namespace ota::testing
