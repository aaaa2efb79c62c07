/*
 * Runs firstShutdownBlock against fake peers, reached by address in place of the system bus. A
 * table of lock lists drives the parameterised test of which lock is picked; the other tests cover
 * a long list with odd texts, the failure messages, and peers that stay silent. The fakes are
 * local to each case, so no locks or connections carry over from one to the next.
 */
#include "system/inhibitor_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_logind.h"

namespace ota {
namespace {

using namespace std::chrono_literals;
using testing::FakeLock;
using testing::FakeLogind;
using testing::LogindAnswer;

SystemBus busOf(const FakeLogind& logind, std::chrono::milliseconds timeout = 2000ms) {
  return SystemBus{.address = logind.address(), .callTimeout = timeout};
}

// first is what the call must give for locks. name becomes part of the test's name, so it has to
// be unique and made of letters, digits or underscores.
struct CountCase {
  const char* name;
  std::vector<FakeLock> locks;
  std::optional<InhibitorLock> first;
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of CountCase;
// without it a failing row would be printed as raw bytes.
void PrintTo(const CountCase& row, std::ostream* os) { *os << row.name; }

// What a FakeLock left at its defaults comes back as: the rows with {} expect it, so the two must
// change together.
const InhibitorLock kCarstart{.who = "carstart", .why = "driving", .uid = 1000, .pid = 4242};

// Only block mode counts, and only a what that names shutdown among its
// colon-separated types; the first that counts is the one given.
const CountCase kCountCases[] = {
    {"NoLocks", {}, std::nullopt},
    {"BlockOnShutdown", {{}}, kCarstart},
    {"DelayLocksDoNotCount", {{.mode = "delay"}}, std::nullopt},
    {"OtherTypesDoNotCount", {{.what = "sleep:idle:handle-lid-switch"}}, std::nullopt},
    {"ShutdownAmongOtherTypes", {{.what = "sleep:shutdown:idle"}}, kCarstart},
    {"ANameThatOnlyContainsShutdownDoesNot",
     {{.what = "shutdowns"}, {.what = "handle-shutdown"}, {.what = ":shutdown-key:"}},
     std::nullopt},
    {"FirstThatCountsAfterOnesThatDoNot",
     {{.who = "NetworkManager", .mode = "delay"}, {.what = "sleep", .who = "x"}, {}},
     kCarstart},
    {"FirstOfTwoThatCount",
     {{}, {.who = "logger", .why = "flushing", .uid = 0, .pid = 7}},
     kCarstart},
};

class LockCounting : public ::testing::TestWithParam<CountCase> {};

TEST_P(LockCounting, GivesTheFirstBlockOnShutdown) {
  const CountCase& c = GetParam();
  FakeLogind logind;
  logind.set(c.locks);
  Result<std::optional<InhibitorLock>> lock = firstShutdownBlock(busOf(logind));
  // Ends the test on a failure, since *lock below needs a value to read.
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(*lock, c.first);
}

INSTANTIATE_TEST_SUITE_P(Locks, LockCounting, ::testing::ValuesIn(kCountCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The holder's texts come as logind has them; escaping them is for whoever
// prints them. Thousands of locks are read only up to the one that counts.
TEST(InhibitorLocks, ManyLocksAndLongTextsAreReadToTheFirstThatCounts) {
  FakeLogind logind;
  // The names alone come to 5000 x 1000 bytes, about 5 MB. All are delay locks, so the loop has to
  // pass every one to reach the lock added last.
  std::vector<FakeLock> locks(5000, FakeLock{.who = std::string(1000, 'w'), .mode = "delay"});
  // Control characters, a backslash and non-ASCII letters, yet still valid UTF-8, as a D-Bus
  // string must be.
  const std::string odd = "line\nbreak\x1b[31m \\ 设备";
  locks.push_back({.who = odd, .why = std::string(100'000, 'y')});
  logind.set(locks);

  Result<std::optional<InhibitorLock>> lock = firstShutdownBlock(busOf(logind));

  ASSERT_TRUE(lock) << lock.error().message;
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ((*lock)->who, odd);
  EXPECT_EQ((*lock)->why.size(), 100'000u);
}

// Whatever keeps the locks from being told is a failure that names it.
TEST(InhibitorLocks, UnreadableLocksAreAFailure) {
  {
    // No bus error is set here, so the text after the colon comes from the errno, ENOENT.
    Result<std::optional<InhibitorLock>> lock =
        firstShutdownBlock(SystemBus{.address = "unix:path=/nonexistent/bus"});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, "connect to the bus: No such file or directory");
  }
  {
    // The connection succeeds, but nobody owns logind's name: the call fails, not the connecting.
    // Only the start of the message is compared, as the rest is the bus error's own text.
    FakeLogind noLogind(/*ownName=*/false);
    Result<std::optional<InhibitorLock>> lock = firstShutdownBlock(busOf(noLogind));
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().message.starts_with(
        "list the inhibitor locks: org.freedesktop.DBus.Error.ServiceUnknown"))
        << lock.error().message;
  }
  {
    FakeLogind logind;
    // The call itself succeeds with a single string, so it is the signature check that fails.
    logind.answer(LogindAnswer::kOtherShape);
    Result<std::optional<InhibitorLock>> lock = firstShutdownBlock(busOf(logind));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message,
              "list the inhibitor locks: an answer of type s instead of a(ssssuu)");
  }
}

// Whoever does not answer, the read fails within the bound.
TEST(InhibitorLocks, SilenceFailsWithinTheTimeOut) {
  struct Case {
    const char* what;
    std::function<Result<std::optional<InhibitorLock>>(std::chrono::milliseconds)> read;
    const char* failure;
  } cases[] = {
      {"a logind that never answers",
       [](std::chrono::milliseconds timeout) {
         // Made inside the lambda, so the fake stays up for the whole call and is gone before the
         // next case.
         FakeLogind logind;
         logind.answer(LogindAnswer::kNoAnswer);
         return firstShutdownBlock(busOf(logind, timeout));
       },
       "list the inhibitor locks: org.freedesktop.DBus.Error.Timeout Connection timed out"},
      {"a broker that accepts and never answers",
       [](std::chrono::milliseconds timeout) {
         // The connection never becomes ready, so the deadline in awaitReady ends it, before any
         // call to logind.
         testing::SilentBroker broker;
         return firstShutdownBlock(SystemBus{.address = broker.address(), .callTimeout = timeout});
       },
       "connect to the bus: Connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    Result<std::optional<InhibitorLock>> lock = c.read(300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, c.failure);
    // Not before 300 ms, so it was no early refusal; under 3000 ms, so the bound passed in acted
    // and not the 5 s default. The time taken includes starting and stopping the fake.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3000ms);
  }
}

}  // namespace
}  // namespace ota
