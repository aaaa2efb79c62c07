/*
 * Turns a unit name into systemd's object path with a LoadUnit call, then reads the unit's
 * properties from that object over the same connection. LoadState is read first and decides
 * whether the others are read at all. The first step that fails ends the read with its own error,
 * so the caller gets a filled UnitState or an error, never a partly filled state.
 */
#include "system/unit_state.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <tuple>
#include <utility>

#include "hex.h"
#include "system/bus_connection.h"

namespace ota {

namespace {

constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";

Result<std::string> stringProperty(sd_bus* bus, const std::string& path, const char* interface,
                                   const char* name) {
  BusError error;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kManager, path.c_str(), interface, name, &error.error,
                                     &value);
  if (r < 0) return busFailure(std::string("read ") + name, r, &error.error);
  std::string text(value);
  // sd-bus hands this string over to the caller, who must free it; text already holds a copy.
  std::free(value);
  return text;
}

Result<std::string> invocationId(sd_bus* bus, const std::string& path) {
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_get_property(bus, kManager, path.c_str(), kUnitInterface, "InvocationID",
                              &error.error, &raw, "ay");
  BusMessage reply(raw);
  if (r < 0) return busFailure("read InvocationID", r, &error.error);
  const void* bytes = nullptr;
  std::size_t size = 0;
  r = sd_bus_message_read_array(reply.get(), 'y', &bytes, &size);
  if (r < 0) return busFailure("read InvocationID", r, nullptr);
  // bytes points into the reply, so the digits are made while reply still lives. Two digits per
  // byte: systemd's 16 bytes give 32, an empty array gives none.
  return hexText(static_cast<const unsigned char*>(bytes), size);
}

}  // namespace

Result<UnitState> readUnitState(const std::string& unit, const SystemBus& where) {
  Result<BusConnection> bus = connectBus(where);
  if (!bus) return std::unexpected(bus.error());

  // LoadUnit, not GetUnit: a unit nothing has referenced yet may not be loaded.
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus->get(), kManager, kManagerPath, kManagerInterface, "LoadUnit",
                             &error.error, &raw, "s", unit.c_str());
  BusMessage reply(raw);
  if (r < 0) return busFailure("load " + unit, r, &error.error);
  const char* objectPath = nullptr;
  r = sd_bus_message_read(reply.get(), "o", &objectPath);
  if (r < 0) return busFailure("load " + unit, r, nullptr);
  const std::string path = objectPath;

  Result<std::string> loaded = stringProperty(bus->get(), path, kUnitInterface, "LoadState");
  if (!loaded) return std::unexpected(loaded.error());
  // LoadUnit succeeds even for a unit without a unit file, so a missing unit shows only here, as
  // LoadState "not-found".
  if (*loaded != "loaded") return fail(unit + " is not loaded: " + *loaded);

  UnitState state;
  // Result belongs to the Service interface, so a unit of another type, such as a timer, fails on
  // the third read.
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
