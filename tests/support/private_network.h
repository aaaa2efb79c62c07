// A network of the test's own, for tests that slow a link down, cut it or leave
// a name lookup unanswered. The process moves into a new network namespace that
// holds nothing but its own loopback device, so whatever a test does there never
// reaches the machine's network: the only addresses are 127.0.0.0/8 and ::1 of
// that namespace. Everything the process starts afterwards (servers' threads, the
// agent) is inside too.
//
// Needs root; a test skips when it cannot have one:
//
//   // before any thread starts, once per test program:
//   static auto* const network =
//       ::testing::AddGlobalTestEnvironment(new ota::testing::PrivateNetworkEnvironment(false));
//   ...
//   if (!PrivateNetwork::entered()) GTEST_SKIP() << PrivateNetwork::reason();
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace ota::testing {

class PrivateNetwork {
 public:
  // Moves the calling thread, and all it starts later, into a new network
  // namespace with its loopback up; with privateMounts also into a mount
  // namespace of its own whose mounts reach no other (the process must have a
  // single thread then). False, with reason(), when that is not possible.
  static bool enter(bool privateMounts);
  static bool entered();
  static const std::string& reason();

  // Shapes all traffic on the loopback (both directions share it) with a token
  // bucket to rate, in tc's units (e.g. "2mbit"), on an MTU of 1500 as on a real
  // link. Fails the test when tc refuses.
  static void shape(const std::string& rate);
  // Takes the link down (nothing passes; open connections wait) or up again.
  static void setLinkUp(bool up);
};

// Enters the private network before the tests start.
class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  explicit PrivateNetworkEnvironment(bool privateMounts) : privateMounts_(privateMounts) {}
  void SetUp() override { PrivateNetwork::enter(privateMounts_); }

 private:
  bool privateMounts_;
};

// A name server on 127.0.0.1:53 that takes every question and never answers,
// with the resolver configuration of the private mount namespace pointing at it
// (bind-mounted over /etc/resolv.conf), for as long as the object lives. Needs
// the private network with private mounts.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Empty when it runs; otherwise why not.
  const std::string& failure() const { return failure_; }

 private:
  TempDir dir_;
  int socket_ = -1;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace ota::testing
