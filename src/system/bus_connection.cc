#include "system/bus_connection.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ota {

namespace {

// Drives the connection through its authentication and Hello until it is
// ready, for at most bound. sd-bus bounds that phase by its own authentication
// time-out (90 s), not by the call time-out: a broker that accepts and never
// answers would hold the read that long.
Status awaitReady(sd_bus* bus, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    int r = sd_bus_is_ready(bus);
    if (r > 0) return {};
    if (r < 0) return busFailure("connect to the bus", r, nullptr);
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return busFailure("connect to the bus", r, nullptr);
    if (r > 0) continue;
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return busFailure("connect to the bus", -ETIMEDOUT, nullptr);
    r = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
    if (r < 0) return busFailure("connect to the bus", r, nullptr);
  }
}

}  // namespace

// A flush first waits for the connection to be set up, without a bound of
// ours: a connection that never was is closed as it is.
void BusCloser::operator()(sd_bus* bus) const {
  if (sd_bus_is_ready(bus) > 0) {
    sd_bus_flush_close_unref(bus);
  } else {
    sd_bus_close_unref(bus);
  }
}

std::unexpected<Error> busFailure(const std::string& what, int r, const sd_bus_error* error) {
  std::string message = what + ": ";
  if (error != nullptr && sd_bus_error_is_set(error)) {
    message += error->name;
    if (error->message != nullptr) message += std::string(" ") + error->message;
  } else {
    message += std::strerror(-r);
  }
  return fail(message, -r);
}

Result<BusConnection> connectBus(const SystemBus& where) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (where.address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, where.address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  BusConnection bus(raw);
  if (r < 0) return busFailure("connect to the bus", r, nullptr);
  if (Status ready = awaitReady(bus.get(), where.callTimeout); !ready) {
    return std::unexpected(ready.error());
  }
  r = sd_bus_set_method_call_timeout(bus.get(),
                                     std::chrono::microseconds(where.callTimeout).count());
  if (r < 0) return busFailure("set the call time-out", r, nullptr);
  return bus;
}

}  // namespace ota
