/*
 * Connects to the bus, calls ListInhibitors on logind and walks the reply one lock at a time, so
 * nothing past the first match is read. Each step is checked before the next uses its result.
 */
#include "system/inhibitor_locks.h"

#include <systemd/sd-bus.h>

#include <string_view>

namespace ota {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginInterface = "org.freedesktop.login1.Manager";
// what, who, why, mode, uid, pid.
constexpr const char* kLockType = "(ssssuu)";
constexpr const char* kListType = "a(ssssuu)";
constexpr const char* kWhat = "list the inhibitor locks";

// Compares whole items between colons: "sleep:shutdown:idle" matches at its second item,
// "shutdowns" never. At the last item colon is npos, so substr takes all that is left.
bool namesShutdown(std::string_view what) {
  while (true) {
    const std::size_t colon = what.find(':');
    if (what.substr(0, colon) == "shutdown") return true;
    if (colon == std::string_view::npos) return false;
    what.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<std::optional<InhibitorLock>> firstShutdownBlock(const SystemBus& where) {
  Result<BusConnection> bus = connectBus(where);
  if (!bus) return std::unexpected(bus.error());

  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus->get(), kLogin, kLoginPath, kLoginInterface, "ListInhibitors",
                             &error.error, &raw, "");
  // Owned before r is looked at, so that every return below releases the reply.
  BusMessage reply(raw);
  if (r < 0) return busFailure(kWhat, r, &error.error);
  // Checked before the array is entered, so another shape is reported by its type and not as a
  // read error.
  if (sd_bus_message_has_signature(reply.get(), kListType) <= 0) {
    const char* signature = sd_bus_message_get_signature(reply.get(), 1);
    return fail(std::string(kWhat) + ": an answer of type " +
                (signature != nullptr ? signature : "") + " instead of " + kListType);
  }

  r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, kLockType);
  if (r < 0) return busFailure(kWhat, r, nullptr);
  while (true) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    r = sd_bus_message_read(reply.get(), kLockType, &what, &who, &why, &mode, &uid, &pid);
    if (r < 0) return busFailure(kWhat, r, nullptr);
    // Zero is the end of the array.
    if (r == 0) return std::nullopt;
    if (std::string_view(mode) == "block" && namesShutdown(what)) {
      // The texts point into the reply; the strings copy them before it is released.
      return InhibitorLock{.who = who, .why = why, .uid = uid, .pid = pid};
    }
  }
}

}  // namespace ota
