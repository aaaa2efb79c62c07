// A client connection to a D-Bus broker, the system bus or another one, in
// which no phase can hold the agent: the connection up to its Hello, then each
// call, are bounded apart. The unit's state and the inhibitor locks are read
// through one each.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "error.h"

namespace ota {

struct SystemBus {
  std::string address;  // a D-Bus address; empty for the system bus
  // Bounds the connection (up to its Hello) and then each call, apart.
  std::chrono::milliseconds callTimeout{5000};
};

struct BusCloser {
  void operator()(sd_bus* bus) const;
};
struct MessageReleaser {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusConnection = std::unique_ptr<sd_bus, BusCloser>;
using BusMessage = std::unique_ptr<sd_bus_message, MessageReleaser>;

// Frees the error's texts whatever path leaves the scope.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
};

// "<what>: " and the bus error's name and message when it is set, otherwise
// the text of the negative errno r.
std::unexpected<Error> busFailure(const std::string& what, int r, const sd_bus_error* error);

// Connected and ready (authenticated, Hello answered) within where.callTimeout,
// with that time-out set on every later call.
Result<BusConnection> connectBus(const SystemBus& where);

}  // namespace ota
