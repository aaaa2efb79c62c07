/*
 * Answers logind's lock query over a private bus from a list the test controls. The constructor
 * registers the object and, if asked, the name, then starts serving. From then on the test's
 * thread and the bus thread share the locks, answer mode, hook and call count under the bus's
 * mutex.
 */
#include "support/fake_logind.h"

#include <gtest/gtest.h>

#include <utility>

namespace ota::testing {

FakeLogind::FakeLogind(bool ownName) {
  if (bus_.connection() == nullptr) return;
  // A plain object, not a table: a table makes sd-bus refuse a reply of another
  // type than it declares.
  if (sd_bus_add_object(bus_.connection(), nullptr, "/org/freedesktop/login1", listInhibitors,
                        this) < 0) {
    ADD_FAILURE() << "cannot add logind's manager object";
  }
  if (ownName && sd_bus_request_name(bus_.connection(), "org.freedesktop.login1", 0) < 0) {
    ADD_FAILURE() << "cannot own logind's name";
  }
  bus_.serve();
}

// Serving ends before the members go: hook_ and locks_ are destroyed before bus_, and a late call
// would still use them.
FakeLogind::~FakeLogind() { bus_.stopServing(); }

void FakeLogind::set(std::vector<FakeLock> locks) {
  std::lock_guard lock(bus_.mutex());
  locks_ = std::move(locks);
}

void FakeLogind::answer(LogindAnswer how) {
  std::lock_guard lock(bus_.mutex());
  answer_ = how;
}

void FakeLogind::onCall(std::function<void(int, std::vector<FakeLock>&)> hook) {
  std::lock_guard lock(bus_.mutex());
  hook_ = std::move(hook);
}

int FakeLogind::calls() {
  std::lock_guard lock(bus_.mutex());
  return calls_;
}

// Called by the bus thread with the mutex held.
int FakeLogind::listInhibitors(sd_bus_message* call, void* self, sd_bus_error*) {
  if (sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", "ListInhibitors") <=
      0) {
    return 0;  // not ours: the bus answers that there is no such method
  }
  auto* logind = static_cast<FakeLogind*>(self);
  // Counted before the answer is chosen, so calls left unanswered count too.
  const int number = ++logind->calls_;
  // The hook edits the stored list itself: its changes go into this reply and stay for later
  // calls.
  if (logind->hook_) logind->hook_(number, logind->locks_);
  // A positive return marks the call as handled, so sd-bus sends no error in place of the missing
  // reply.
  if (logind->answer_ == LogindAnswer::kNoAnswer) return 1;
  if (logind->answer_ == LogindAnswer::kOtherShape) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "s", "no locks here");
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  // Opened even without locks, so an empty list is answered with an empty array.
  if (r >= 0) r = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(ssssuu)");
  for (const FakeLock& lock : logind->locks_) {
    if (r < 0) break;
    r = sd_bus_message_append(reply, "(ssssuu)", lock.what.c_str(), lock.who.c_str(),
                              lock.why.c_str(), lock.mode.c_str(), lock.uid, lock.pid);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  // A negative r, kept from the first step that failed, makes sd-bus answer with an error.
  return r < 0 ? r : 1;
}

}  // namespace ota::testing
