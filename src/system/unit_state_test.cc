/*
 * Runs readUnitState against a fake service manager on a private bus, so the machine's own systemd
 * plays no part. The fake publishes a manager object and one unit object, and its callbacks answer
 * from a FakeUnit that a test sets before it reads. The tests compare the state as read, then the
 * exact failure for each way the read can break, and last the time a silent peer can hold it up.
 */
#include "system/unit_state.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/private_bus.h"

namespace ota {
namespace {

using namespace std::chrono_literals;

// D-Bus path elements allow only letters, digits and underscores, so systemd writes the dot (0x2e)
// of carstart.service as _2e.
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/carstart_2eservice";

// What the fake service manager reports of carstart.service.
struct FakeUnit {
  std::string loadState = "loaded";
  std::string activeState = "active";
  std::string subState = "running";
  std::string result = "success";
  // The leading 0x0a must come out as "0a", so a conversion that drops leading zeros would show.
  std::vector<std::uint8_t> invocationId = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                                            0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
};

// On a private bus, a stand-in for systemd's manager object and the object of
// carstart.service. LoadUnit knows carstart.service only; with hang set it
// never answers.
class FakeServiceManager {
 public:
  // Objects and name are set up before serving starts, so the first call already finds them. With
  // ownName false the objects exist but nobody owns the name, and the broker refuses calls to it.
  explicit FakeServiceManager(bool ownName = true) {
    sd_bus* bus = bus_.connection();
    if (bus == nullptr) return;
    // The null slot ties the registration to the connection's lifetime; this comes back to the
    // callbacks as self.
    sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                             "org.freedesktop.systemd1.Manager", kManagerTable, this);
    sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit", kUnitTable,
                             this);
    sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Service",
                             kServiceTable, this);
    if (ownName && sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0) {
      ADD_FAILURE() << "cannot own the service manager's name";
    }
    bus_.serve();
  }

  // unit_ and hang_ are destroyed before bus_, which is declared first, so the loop whose
  // callbacks read them must stop here.
  ~FakeServiceManager() { bus_.stopServing(); }

  SystemBus bus(std::chrono::milliseconds timeout = 2000ms) const {
    return SystemBus{.address = bus_.address(), .callTimeout = timeout};
  }
  // Takes the mutex that the loop holds while the property callbacks read unit_.
  void set(const FakeUnit& unit) {
    std::lock_guard lock(bus_.mutex());
    unit_ = unit;
  }
  void hang() { hang_ = true; }

 private:
  static int loadUnit(sd_bus_message* call, void* self, sd_bus_error* error) {
    auto* manager = static_cast<FakeServiceManager*>(self);
    // A positive return marks the call as handled, so sd-bus sends no error reply of its own.
    if (manager->hang_) return 1;  // no answer: the caller's time-out ends the call
    const char* name = nullptr;
    if (int r = sd_bus_message_read(call, "s", &name); r < 0) return r;
    if (std::string(name) != "carstart.service") {
      // Fills error and returns a negative errno, which sd-bus turns into an error reply with this
      // name and text.
      return sd_bus_error_set(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit not found.");
    }
    return sd_bus_reply_method_return(call, "o", kUnitPath);
  }
  static int text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                  void* self, sd_bus_error*) {
    // Called by the loop with the mutex held.
    const FakeUnit& unit = static_cast<FakeServiceManager*>(self)->unit_;
    // Whatever is not named here gets result, so another string property served by this callback
    // needs its own branch.
    const std::string& value = std::string(property) == "LoadState"     ? unit.loadState
                               : std::string(property) == "ActiveState" ? unit.activeState
                               : std::string(property) == "SubState"    ? unit.subState
                                                                        : unit.result;
    return sd_bus_message_append(reply, "s", value.c_str());
  }
  static int invocation(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* self, sd_bus_error*) {
    const FakeUnit& unit = static_cast<FakeServiceManager*>(self)->unit_;
    // An empty vector makes a valid empty array, the answer for a unit that never ran.
    return sd_bus_message_append_array(reply, 'y', unit.invocationId.data(),
                                       unit.invocationId.size());
  }

  // Without the unprivileged flag sd-bus may deny LoadUnit to a caller that lacks privileges.
  static constexpr sd_bus_vtable kManagerTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};
  // Each type string must match what its callback appends. Offset 0 passes the registered this on
  // unchanged.
  static constexpr sd_bus_vtable kUnitTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LoadState", "s", text, 0, 0),
      SD_BUS_PROPERTY("ActiveState", "s", text, 0, 0),
      SD_BUS_PROPERTY("SubState", "s", text, 0, 0),
      SD_BUS_PROPERTY("InvocationID", "ay", invocation, 0, 0),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kServiceTable[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Result", "s", text, 0, 0), SD_BUS_VTABLE_END};

  testing::PrivateBus bus_;
  FakeUnit unit_;
  // Atomic because hang() sets it without the mutex while the loop may read it.
  std::atomic<bool> hang_ = false;
};

TEST(UnitState, ReadsTheUnitsStateAndItsRun) {
  FakeServiceManager manager;
  FakeUnit failed{.activeState = "failed", .subState = "failed", .result = "exit-code"};
  // A zero last byte must still give two digits: the expected text ends in "e800", not "e8".
  failed.invocationId.back() = 0x00;
  manager.set(failed);

  Result<UnitState> state = readUnitState("carstart.service", manager.bus());

  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, (UnitState{.activeState = "failed",
                               .subState = "failed",
                               .result = "exit-code",
                               .invocationId = "0a1b2c3d4e5f60718293a4b5c6d7e800"}));
}

// A unit that never ran has no run yet.
TEST(UnitState, UnitNeverStartedHasNoRun) {
  FakeServiceManager manager;
  manager.set({.activeState = "inactive", .subState = "dead", .invocationId = {}});
  Result<UnitState> state = readUnitState("carstart.service", manager.bus());
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->invocationId, "");
}

// Whatever keeps the state from being told is a failure that names it.
TEST(UnitState, UnreadableStateIsAFailure) {
  {
    Result<UnitState> state =
        readUnitState("carstart.service", SystemBus{.address = "unix:path=/nonexistent/bus"});
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "connect to the bus: No such file or directory");
  }
  {
    // The broker itself answers for a name without an owner. Only the start of the message is
    // compared, as the rest is the broker's wording.
    FakeServiceManager manager(/*ownName=*/false);
    Result<UnitState> state = readUnitState("carstart.service", manager.bus());
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().message.starts_with(
        "load carstart.service: org.freedesktop.DBus.Error.ServiceUnknown"))
        << state.error().message;
  }
  {
    FakeServiceManager manager;
    Result<UnitState> state = readUnitState("other.service", manager.bus());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message,
              "load other.service: org.freedesktop.systemd1.NoSuchUnit Unit not found.");
  }
  {
    // systemd loads a unit it has no file for as not-found.
    FakeServiceManager manager;
    // LoadUnit still succeeds in this case; the failure comes from the LoadState that is read
    // next.
    manager.set({.loadState = "not-found", .activeState = "inactive", .subState = "dead"});
    Result<UnitState> state = readUnitState("carstart.service", manager.bus());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "carstart.service is not loaded: not-found");
  }
}

// Whoever does not answer, the read fails within the bound.
TEST(UnitState, SilenceFailsWithinTheTimeOut) {
  struct Case {
    const char* what;
    // Each case builds its peer inside the call, so the peer lives exactly as long as the read.
    std::function<Result<UnitState>(std::chrono::milliseconds)> read;
    const char* failure;
  } cases[] = {
      {"a service manager that never answers LoadUnit",
       [](std::chrono::milliseconds timeout) {
         FakeServiceManager manager;
         manager.hang();
         return readUnitState("carstart.service", manager.bus(timeout));
       },
       "load carstart.service: org.freedesktop.DBus.Error.Timeout Connection timed out"},
      {"a broker that accepts and never answers",
       [](std::chrono::milliseconds timeout) {
         // The connection is accepted but its handshake gets no answer, so the failure comes from
         // connecting, before LoadUnit is sent.
         testing::SilentBroker broker;
         return readUnitState("carstart.service",
                              SystemBus{.address = broker.address(), .callTimeout = timeout});
       },
       "connect to the bus: Connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    Result<UnitState> state = c.read(300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, c.failure);
    // The lower bound shows that the time-out ended the read and not an earlier error. The upper
    // one is ten times the time-out, because took also covers starting and stopping the peer, yet
    // it stays far below sd-bus's usual 25 s, so a time-out that was not passed on would show.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3000ms);
  }
}

}  // namespace
}  // namespace ota
