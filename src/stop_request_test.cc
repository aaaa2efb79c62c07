#include "stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include "clock.h"

namespace ota {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

long msSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// The signals blocked as in the agent; whatever is left pending is taken
// again before the mask is put back, so that it cannot end the test binary.
class StopRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before_), 0);
    ASSERT_TRUE(blockStopSignals());
  }
  void TearDown() override {
    for (bool pending = true; pending;) pending = StopRequest().requested();
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

  sigset_t before_;
};

TEST_F(StopRequestTest, NoSignalNoRequest) {
  StopRequest stop;
  EXPECT_FALSE(stop.requested());
  EXPECT_EQ(stop.signalName(), "");
  const steady_clock::time_point start = steady_clock::now();
  EXPECT_TRUE(stop.sleepUnlessRequested(milliseconds(30)));
  EXPECT_GE(msSince(start), 30);
}

TEST_F(StopRequestTest, EitherSignalIsARequestThatStays) {
  for (int signal : {SIGTERM, SIGINT}) {
    StopRequest stop;
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_TRUE(stop.requested());
    EXPECT_EQ(stop.signalName(), signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // Taken: it is no longer pending, but stays requested.
    EXPECT_TRUE(stop.requested());
    EXPECT_FALSE(StopRequest().requested());
  }
}

// A signal that came before the wait began ends it at once: no look at the
// request followed by a sleep can miss one.
TEST_F(StopRequestTest, SignalBeforeTheWaitEndsItAtOnce) {
  StopRequest stop;
  ASSERT_EQ(::raise(SIGTERM), 0);
  const steady_clock::time_point start = steady_clock::now();
  EXPECT_FALSE(stop.sleepUnlessRequested(milliseconds(10'000)));
  EXPECT_LT(msSince(start), 1000);
  EXPECT_EQ(stop.signalName(), "SIGTERM");
}

TEST_F(StopRequestTest, SignalDuringTheWaitEndsIt) {
  StopRequest stop;
  const steady_clock::time_point start = steady_clock::now();
  // Sent to the process, as systemd does; the new thread has the signals blocked too.
  std::thread sender([] {
    std::this_thread::sleep_for(milliseconds(100));
    ::kill(::getpid(), SIGINT);
  });
  const bool slept = stop.sleepUnlessRequested(milliseconds(20'000));
  sender.join();
  EXPECT_FALSE(slept);
  EXPECT_GE(msSince(start), 100);
  EXPECT_LT(msSince(start), 10'000);
  EXPECT_EQ(stop.signalName(), "SIGINT");
}

TEST_F(StopRequestTest, OnlyTheWaitsThatMayBeGivenUpEnd) {
  StopRequest stop;
  SystemClock clock(10, &stop);
  ASSERT_EQ(::raise(SIGTERM), 0);
  steady_clock::time_point start = steady_clock::now();
  EXPECT_FALSE(clock.waitSeconds(1000));
  EXPECT_LT(msSince(start), 1000);
  start = steady_clock::now();
  clock.sleepSeconds(5);
  EXPECT_GE(msSince(start), 50);
}

TEST(StopRequestMadeHere, IsRequested) {
  StopRequest stop;
  stop.request(SIGTERM);
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stopRequested(&stop));
  EXPECT_FALSE(stopRequested(nullptr));
  EXPECT_FALSE(SystemClock(1, &stop).waitSeconds(1000));
}

}  // namespace
}  // namespace ota
