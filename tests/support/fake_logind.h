// For tests: a stand-in for logind's manager object on a private bus, which
// answers ListInhibitors with the locks the test sets.
//
//   FakeLogind logind;
//   logind.set({{.what = "shutdown", .who = "carstart", .why = "driving", .mode = "block"}});
//   ... code under test reads the locks at logind.address() ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/private_bus.h"

namespace ota::testing {

struct FakeLock {
  std::string what = "shutdown";
  std::string who = "carstart";
  std::string why = "driving";
  std::string mode = "block";
  std::uint32_t uid = 1000;
  std::uint32_t pid = 4242;
};

// How ListInhibitors is answered.
enum class LogindAnswer {
  kLocks,       // the locks set, as a(ssssuu)
  kNoAnswer,    // never: the caller's time-out ends the call
  kOtherShape,  // a single string, as no logind answers
};

class FakeLogind {
 public:
  // ownName false: the name org.freedesktop.login1 stays unowned (no logind).
  explicit FakeLogind(bool ownName = true);
  ~FakeLogind();

  const std::string& address() const { return bus_.address(); }
  void set(std::vector<FakeLock> locks);
  void answer(LogindAnswer how);
  // Runs on the bus thread before each call is answered, with the call's
  // number (from 1) and the locks it is about to be answered with.
  void onCall(std::function<void(int, std::vector<FakeLock>&)> hook);
  int calls();

 private:
  static int listInhibitors(sd_bus_message* call, void* self, sd_bus_error* error);

  PrivateBus bus_;
  std::vector<FakeLock> locks_;
  LogindAnswer answer_ = LogindAnswer::kLocks;
  std::function<void(int, std::vector<FakeLock>&)> hook_;
  int calls_ = 0;
};

}  // namespace ota::testing
