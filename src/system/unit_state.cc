/*
 * Reads a snapshot of one unit's state from systemd over D-Bus. readUnitState opens a fresh
 * connection, asks the manager to load the unit, checks its LoadState, then reads the properties
 * one by one from the object path the manager returned. Connecting comes in two steps, starting
 * the bus and then driving it until it is ready, so that the caller's time limit covers both the
 * handshake and the later calls. Bus, message and error handles are held by owning types, so an
 * early return at any step releases them.
 */
#include "system/unit_state.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "hex.h"

namespace ota {

namespace {

constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";

struct BusCloser {
  // A flush first waits for the connection to be set up, without a bound of
  // ours: a connection that never was is closed as it is.
  void operator()(sd_bus* bus) const {
    // A negative result, from a connection that failed, takes the unflushed branch too.
    if (sd_bus_is_ready(bus) > 0) {
      sd_bus_flush_close_unref(bus);
    } else {
      sd_bus_close_unref(bus);
    }
  }
};
struct MessageReleaser {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageReleaser>;

// Frees the error's texts whatever path leaves the scope.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// Expects r as a negative errno, as sd-bus returns it. The name and text of a D-Bus error reply
// win over the errno text when one is set; without one, -ETIMEDOUT gives "connect to the bus: "
// plus the system's text for ETIMEDOUT. The positive errno goes along with the message.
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

// Drives the connection through its authentication and Hello until it is
// ready, for at most bound. sd-bus bounds that phase by its own authentication
// time-out (90 s), not by the call time-out: a broker that accepts and never
// answers would hold the read that long.
Status awaitReady(sd_bus* bus, std::chrono::milliseconds bound) {
  // Fixed once, so that a broker sending a little at a time cannot extend the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    int r = sd_bus_is_ready(bus);
    if (r > 0) return {};
    if (r < 0) return busFailure("connect to the bus", r, nullptr);
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return busFailure("connect to the bus", r, nullptr);
    // Something was processed and more may already be queued, so readiness is checked again before
    // any sleep.
    if (r > 0) continue;
    // Rounded up: 0.4 microseconds left counts as 1, not as 0, which would report a time-out
    // before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return busFailure("connect to the bus", -ETIMEDOUT, nullptr);
    // Returning without an event is no error here; the next round finds the deadline passed.
    r = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
    if (r < 0) return busFailure("connect to the bus", r, nullptr);
  }
}

Result<Bus> connect(const UnitBus& where) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (where.address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, where.address.c_str());
    // Makes sd-bus send the Hello that a message bus expects; like the address, it has to be set
    // before the start.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  // Takes ownership before r is checked, so a connection that failed halfway through its setup is
  // still released.
  Bus bus(raw);
  if (r < 0) return busFailure("connect to the bus", r, nullptr);
  if (Status ready = awaitReady(bus.get(), where.callTimeout); !ready) {
    return std::unexpected(ready.error());
  }
  // sd-bus counts in microseconds: 5000 ms becomes 5000000.
  r = sd_bus_set_method_call_timeout(bus.get(),
                                     std::chrono::microseconds(where.callTimeout).count());
  if (r < 0) return busFailure("set the call time-out", r, nullptr);
  return bus;
}

Result<std::string> stringProperty(sd_bus* bus, const std::string& path, const char* interface,
                                   const char* name) {
  BusError error;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kManager, path.c_str(), interface, name, &error.error,
                                     &value);
  if (r < 0) return busFailure(std::string("read ") + name, r, &error.error);
  // The string was allocated for the caller, so it is copied and then freed.
  std::string text(value);
  std::free(value);
  return text;
}

Result<std::string> invocationId(sd_bus* bus, const std::string& path) {
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_get_property(bus, kManager, path.c_str(), kUnitInterface, "InvocationID",
                              &error.error, &raw, "ay");
  Message reply(raw);
  if (r < 0) return busFailure("read InvocationID", r, &error.error);
  const void* bytes = nullptr;
  std::size_t size = 0;
  // The bytes belong to the reply and are turned into text while it is alive. Each byte makes two
  // digits, so 16 bytes give 32.
  r = sd_bus_message_read_array(reply.get(), 'y', &bytes, &size);
  if (r < 0) return busFailure("read InvocationID", r, nullptr);
  return hexText(static_cast<const unsigned char*>(bytes), size);
}

}  // namespace

Result<UnitState> readUnitState(const std::string& unit, const UnitBus& where) {
  Result<Bus> bus = connect(where);
  if (!bus) return std::unexpected(bus.error());

  // LoadUnit, not GetUnit: a unit nothing has referenced yet may not be loaded.
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus->get(), kManager, kManagerPath, kManagerInterface, "LoadUnit",
                             &error.error, &raw, "s", unit.c_str());
  Message reply(raw);
  if (r < 0) return busFailure("load " + unit, r, &error.error);
  const char* objectPath = nullptr;
  r = sd_bus_message_read(reply.get(), "o", &objectPath);
  if (r < 0) return busFailure("load " + unit, r, nullptr);
  // Copied because objectPath points into the reply message.
  const std::string path = objectPath;

  Result<std::string> loaded = stringProperty(bus->get(), path, kUnitInterface, "LoadState");
  if (!loaded) return std::unexpected(loaded.error());
  // LoadUnit can succeed for a unit that has no file; only LoadState then tells, for instance with
  // "not-found".
  if (*loaded != "loaded") return fail(unit + " is not loaded: " + *loaded);

  UnitState state;
  // Each entry pairs a field of state with the property that fills it. Result is on the service
  // interface, so a unit of another type fails here.
  for (auto [field, interface, name] :
       {std::tuple{&state.activeState, kUnitInterface, "ActiveState"},
        std::tuple{&state.subState, kUnitInterface, "SubState"},
        std::tuple{&state.result, kServiceInterface, "Result"}}) {
    Result<std::string> value = stringProperty(bus->get(), path, interface, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  Result<std::string> id = invocationId(bus->get(), path);
  if (!id) return std::unexpected(id.error());
  state.invocationId = std::move(*id);
  return state;
}

}  // namespace ota
