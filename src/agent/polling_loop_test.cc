#include "agent/polling_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/call_log.h"
#include "support/fake_device.h"

namespace ota {
namespace {

using testing::CallLog;
using testing::DeviceSetup;
using testing::FakeDevice;
using testing::LoggingClock;
using testing::LoggingConsole;
using Log = std::vector<std::string>;

Answer answer(long status, std::string version, std::int64_t errCode = 0, std::string errMsg = "") {
  Answer a;
  a.status = status;
  a.record.Data.Version = std::move(version);
  a.record.Data.URL = "http://127.0.0.1:9/pkg";
  a.record.Data.MD5 = "0123456789abcdef0123456789abcdef";
  a.record.ErrCode = errCode;
  a.record.ErrMsg = std::move(errMsg);
  return a;
}

// An answer naming a version and a digest but no package address.
Answer withoutAddress(Answer a) {
  a.record.Data.URL.clear();
  return a;
}

// What a page that is not decoded, or an unfollowed redirect, gives: an empty record.
Answer emptyAnswer(long status) {
  Answer a;
  a.status = status;
  return a;
}

const std::string kNoVersion = "print 服务器应答中没有版本号，跳过更新\n";
const std::string kNoAddress = "print 服务器应答中没有下载地址，跳过更新\n";
const std::string kNoBackupName = "print 服务器应答中的版本号不能用作备份文件名，跳过更新\n";
// The one version whose backup the fake says cannot be named.
const std::string kUnnameable = std::string("1.1\0", 4);

// A loop whose device, server and update procedure are fakes that log their calls.
struct FakeLoop : UpdateServer, Update {
  CallLog log;
  StopRequest stop;
  LoggingClock clock{log, 0, &stop};
  LoggingConsole console{log};
  DeviceSetup setup{.unnameable = {kUnnameable}};
  FakeDevice device{log, setup};
  Result<Answer> exchange;
  NextWait updateResult = NextWait::kShort;
  bool updateRecordsVersion = false;
  ResponseData updateSaw;
  // When an earlier update left the service down: whether its restart succeeds.
  std::optional<bool> leftDownRestart;

  // The installed version the device's record gives, or its failure.
  void install(const Result<std::string>& installed) {
    setup.recordedVersion = installed.value_or("");
    setup.readVersion = installed ? std::nullopt : std::optional(installed.error().message);
  }

  Result<Answer> queryLatestVersion(std::string_view id) override {
    log.add("query [" + std::string(id) + "]");
    return exchange;
  }
  NextWait run(const std::string& lastVersion, const ResponseData& record) override {
    log.add("update [" + lastVersion + "] -> [" + record.Data.Version + "]");
    updateSaw = record;
    if (updateRecordsVersion) setup.recordedVersion = record.Data.Version;
    return updateResult;
  }
  bool restartIfLeftDown() override {
    if (!leftDownRestart) return true;
    log.add("restart left down");
    return *leftDownRestart;
  }
  // Counted, not logged: the cycles' logs stay those of the update alone.
  int upToDateCalls = 0;
  void upToDate() override { ++upToDateCalls; }

  PollingLoop loop() {
    return PollingLoop{.deviceId = "dev-1\n",
                       .device = device,
                       .server = *this,
                       .update = *this,
                       .console = console,
                       .clock = clock,
                       .stop = &stop};
  }
};

struct CycleCase {
  const char* name;
  Result<std::string> installed;
  Result<Answer> exchange;
  NextWait updateResult;
  Log expected;
  std::optional<bool> leftDownRestart = std::nullopt;
};

// Names the row in failure reports instead of dumping its bytes.
void PrintTo(const CycleCase& row, std::ostream* os) { *os << row.name; }

const Log kQueried = {"sleep 10", "read version /d/version.conf", "query [dev-1\n]"};
Log queriedThen(Log rest) {
  Log all = kQueried;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

const CycleCase kCycleCases[] = {
    {"RecordReadFailureSendsNoRequest",
     fail("read /d/version.conf: Is a directory", 21),
     answer(200, "1.1"),
     NextWait::kShort,
     {"sleep 10", "read version /d/version.conf",
      "print 读取版本号配置文件出错: read /d/version.conf: Is a directory\n"}},
    {"ExchangeFailure", "1.0", fail("connect 127.0.0.1:9: Connection refused"), NextWait::kShort,
     queriedThen({"print 发送请求失败: connect 127.0.0.1:9: Connection refused\n"})},
    {"ErrorAnswer", "1.0", answer(404, "", 7, "no such device"), NextWait::kShort,
     queriedThen({"print 请求出错，状态码: 404, 错误信息: &{{ http://127.0.0.1:9/pkg "
                  "0123456789abcdef0123456789abcdef  false} 7 no such device}\n"})},
    // An error answer is never taken for an up-to-date one, even with a matching version.
    {"ErrorAnswerWithTheInstalledVersion", "1.0", answer(500, "1.0"), NextWait::kShort,
     queriedThen({"print 请求出错，状态码: 500, 错误信息: &{{1.0 http://127.0.0.1:9/pkg "
                  "0123456789abcdef0123456789abcdef  false} 0 }\n"})},
    {"SameVersionWaitsLong", "1.0", answer(200, "1.0"), NextWait::kShort,
     queriedThen({"print 版本号相同，无需下载\n", "sleep 1800"})},
    {"NoRecordAndEmptyVersionIsUpToDate", "", answer(200, ""), NextWait::kShort,
     queriedThen({"print 版本号相同，无需下载\n", "sleep 1800"})},
    {"NoRecordAndAnyVersionUpdates", "", answer(200, "1.0"), NextWait::kShort,
     queriedThen({"update [] -> [1.0]"})},
    {"DifferentVersionWithLongWait", "1.0", answer(200, "1.1"), NextWait::kLong,
     queriedThen({"update [1.0] -> [1.1]", "sleep 1800"})},
    {"TrailingLineBreakDiffers", "1.0\n", answer(200, "1.0"), NextWait::kShort,
     queriedThen({"update [1.0\n] -> [1.0]"})},
    {"CaseDiffers", "v1.0", answer(200, "V1.0"), NextWait::kShort,
     queriedThen({"update [v1.0] -> [V1.0]"})},
    // The first failure after the service was stopped waits only the short wait.
    {"FirstFailedAttemptRetriesAfterTheShortWait", "1.0", answer(200, "1.1"), NextWait::kBackOff,
     queriedThen({"update [1.0] -> [1.1]"})},
    // Answers that name nothing to install stop nothing; the next cycle follows at once.
    {"EmptyVersionStartsNoUpdate", "1.0", answer(200, ""), NextWait::kShort,
     queriedThen({kNoVersion})},
    {"RedirectNotFollowedStartsNoUpdate", "1.0", emptyAnswer(302), NextWait::kShort,
     queriedThen({kNoVersion})},
    {"VersionWithoutAddressStartsNoUpdate", "1.0", withoutAddress(answer(200, "1.1")),
     NextWait::kShort, queriedThen({kNoAddress})},
    {"NoRecordAndVersionWithoutAddressStartsNoUpdate", "", withoutAddress(answer(200, "1.0")),
     NextWait::kShort, queriedThen({kNoAddress})},
    {"NoRecordAndEmptyAnswerIsUpToDate", "", emptyAnswer(200), NextWait::kShort,
     queriedThen({"print 版本号相同，无需下载\n", "sleep 1800"})},
    // It would install, and then fail the backup of every later update.
    {"VersionThatCannotNameItsBackupStartsNoUpdate", "1.0", answer(200, kUnnameable),
     NextWait::kShort, queriedThen({kNoBackupName})},
    // A service an earlier update left down is restarted before the query,
    // whatever the answer is: up to date, or a release rolled back.
    {"ServiceLeftDownIsRestartedBeforeTheQuery",
     "1.0",
     answer(200, "1.0"),
     NextWait::kShort,
     {"sleep 10", "restart left down", "read version /d/version.conf", "query [dev-1\n]",
      "print 版本号相同，无需下载\n", "sleep 1800"},
     true},
    // While it stays down nothing is asked; the first failure waits only the short wait.
    {"ServiceStillDownSendsNoQuery",
     "1.0",
     answer(200, "1.1"),
     NextWait::kShort,
     {"sleep 10", "restart left down"},
     false},
};

class PollingCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(PollingCycle, DecidesFromRecordAndAnswer) {
  const CycleCase& c = GetParam();
  FakeLoop fake;
  fake.install(c.installed);
  fake.exchange = c.exchange;
  fake.updateResult = c.updateResult;
  fake.leftDownRestart = c.leftDownRestart;
  RetryBackOff retries;

  runPollingCycle(fake.loop(), retries);

  EXPECT_EQ(fake.log.entries(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Decisions, PollingCycle, ::testing::ValuesIn(kCycleCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PollingCycle, HandsTheWholeAnswerRecordToTheUpdate) {
  FakeLoop fake;
  fake.install("1.0");
  fake.exchange = answer(200, "1.1");
  fake.exchange->record.Data.Description = "fixes";
  RetryBackOff retries;
  runPollingCycle(fake.loop(), retries);
  EXPECT_EQ(fake.updateSaw, fake.exchange->record);
}

// Only an answer naming the installed version tells the update it is up to
// date (a package it kept for another release then goes); an answer that names
// nothing to install, or a failed query, keeps what it kept.
TEST(PollingCycle, TellsTheUpdateOnlyOfAnUpToDateAnswer) {
  struct Case {
    const char* name;
    Result<Answer> exchange;
    int calls;
  } cases[] = {
      {"up to date", answer(200, "1.0"), 1},
      {"another version", answer(200, "1.1"), 0},
      {"no address", withoutAddress(answer(200, "1.1")), 0},
      {"an error answer", answer(500, "1.0"), 0},
      {"a failed query", fail("connect 127.0.0.1:9: Connection refused"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoop fake;
    fake.install("1.0");
    fake.exchange = c.exchange;
    RetryBackOff retries;
    runPollingCycle(fake.loop(), retries);
    EXPECT_EQ(fake.upToDateCalls, c.calls);
  }
}

// One cycle of a longer run: what the record and the server say, and how the
// update procedure ends when it runs.
struct Step {
  Result<Answer> exchange;
  NextWait outcome = NextWait::kBackOff;
  std::string installed = "1.0";
  std::optional<bool> leftDownRestart = std::nullopt;
};

struct BackOffCase {
  const char* name;
  std::vector<Step> steps;
  // The seconds from each step's query to the next one.
  std::vector<std::int64_t> secondsBetweenQueries;
};

void PrintTo(const BackOffCase& row, std::ostream* os) { *os << row.name; }

Answer assigning(std::string version, std::string url = "http://127.0.0.1:9/pkg",
                 std::string md5 = "0123456789abcdef0123456789abcdef") {
  Answer a = answer(200, std::move(version));
  a.record.Data.URL = std::move(url);
  a.record.Data.MD5 = std::move(md5);
  return a;
}

const Step kFails{assigning("1.1")};
const Step kAnotherVersionFails{assigning("1.2")};

std::vector<Step> times(int count, const Step& step) { return std::vector<Step>(count, step); }
std::vector<Step> operator+(std::vector<Step> head, const std::vector<Step>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const BackOffCase kBackOffCases[] = {
    // Each further failure doubles the whole wait, up to the long wait's spacing.
    {"SameUpdateKeepsFailing",
     times(11, kFails),
     {10, 20, 40, 80, 160, 320, 640, 1280, 1810, 1810, 1810}},
    // Whatever each attempt tried to install: another version or digest does
    // not start over.
    {"AnotherVersionOrDigestKeepsCounting",
     times(2, kFails) + std::vector<Step>{kAnotherVersionFails,
                                          {assigning("1.1", "http://127.0.0.1:9/pkg",
                                                     "ffffffffffffffffffffffffffffffff")},
                                          kFails,
                                          kFails},
     {10, 20, 40, 80, 160, 320}},
    // A nightly build number: the version changes with every answer, and the
    // package never downloads.
    {"AVersionThatChangesWithEveryAnswerKeepsCounting",
     std::vector<Step>{{assigning("n1")},
                       {assigning("n2")},
                       {assigning("n3")},
                       {assigning("n4")},
                       {assigning("n5")},
                       {assigning("n6")},
                       {assigning("n7")},
                       {assigning("n8")},
                       {assigning("n9")},
                       {assigning("n10")}},
     {10, 20, 40, 80, 160, 320, 640, 1280, 1810, 1810}},
    // A signed address carries a fresh token in every answer: still the same update.
    {"AFreshAddressForTheSameUpdateKeepsTheCount",
     std::vector<Step>{{assigning("1.1", "http://127.0.0.1:9/pkg?token=1")},
                       {assigning("1.1", "http://127.0.0.1:9/pkg?token=2")},
                       {assigning("1.1", "http://127.0.0.1:9/pkg?token=3")},
                       {assigning("1.1", "http://127.0.0.1:9/pkg?token=4")}},
     {10, 20, 40, 80}},
    {"UpToDateStartsOver",
     times(3, kFails) + std::vector<Step>{{assigning("1.1"), NextWait::kShort, "1.1"}} +
         times(2, kFails),
     {10, 20, 40, 1810, 10, 20}},
    // Nor does another update that stops nothing (its record could not be written).
    {"AnotherUpdateThatStopsNothingKeepsTheCount",
     times(2, kFails) + std::vector<Step>{{assigning("1.2"), NextWait::kShort}, kFails, kFails},
     {10, 20, 10, 40, 80}},
    // An update that installed its release (its reboot refused) starts over.
    {"ASuccessfulUpdateStartsOver",
     times(3, kFails) + std::vector<Step>{{assigning("1.2"), NextWait::kUpdated}} +
         times(2, kFails),
     {10, 20, 40, 10, 10, 20}},
    // A service left down that still cannot be restarted counts as a failure:
    // no query that cycle, and the next try waits longer.
    {"AServiceStillDownCountsAsAFailure",
     times(2, kFails) + std::vector<Step>{{assigning("1.1"), NextWait::kBackOff, "1.0", false},
                                          {assigning("1.1"), NextWait::kShort, "1.1", true}},
     {10, 60, 1810}},
    // Cycles that stop nothing neither count nor end the run: a failed record
    // read or query, an error answer, an answer naming nothing to install (or
    // a version that cannot name its backup), an update whose record could not
    // be written, and a digest mismatch (which keeps its own long wait).
    {"CyclesThatStopNothingKeepTheCount",
     times(2, kFails) + std::vector<Step>{{fail("connect: Connection refused")},
                                          {answer(500, "1.1")},
                                          {emptyAnswer(200)},
                                          {withoutAddress(assigning("1.2"))},
                                          {assigning(kUnnameable)},
                                          {assigning("1.1"), NextWait::kShort},
                                          {assigning("1.1"), NextWait::kLong},
                                          kFails},
     {10, 20, 10, 10, 10, 10, 10, 10, 1810, 40}},
};

// Seconds slept between consecutive queries in the log.
std::vector<std::int64_t> secondsBetweenQueries(const Log& log) {
  std::vector<std::int64_t> gaps;
  std::int64_t slept = 0;
  bool queried = false;
  for (const std::string& entry : log) {
    if (entry.starts_with("sleep ")) slept += std::stoll(entry.substr(6));
    if (entry.starts_with("query ")) {
      if (queried) gaps.push_back(slept);
      queried = true;
      slept = 0;
    }
  }
  return gaps;
}

class RetryWaits : public ::testing::TestWithParam<BackOffCase> {};

TEST_P(RetryWaits, FollowTheFailuresInARow) {
  const BackOffCase& c = GetParam();
  FakeLoop fake;
  RetryBackOff retries;
  PollingLoop loop = fake.loop();
  for (const Step& step : c.steps) {
    fake.install(step.installed);
    fake.exchange = step.exchange;
    fake.updateResult = step.outcome;
    fake.leftDownRestart = step.leftDownRestart;
    runPollingCycle(loop, retries);
  }
  fake.leftDownRestart = std::nullopt;
  // One more query ends the last step's wait.
  fake.exchange = fail("connect: Connection refused");
  runPollingCycle(loop, retries);

  EXPECT_EQ(secondsBetweenQueries(fake.log.entries()), c.secondsBetweenQueries)
      << ::testing::PrintToString(fake.log.entries());
}

INSTANTIATE_TEST_SUITE_P(BackOff, RetryWaits, ::testing::ValuesIn(kBackOffCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Stops the endless loop, once enough cycles have run.
struct LoopStopped : std::runtime_error {
  LoopStopped() : std::runtime_error("stopped") {}
};

// Its third read of the version record ends the test.
class DeviceReadThreeTimes : public FakeDevice {
 public:
  using FakeDevice::FakeDevice;
  Result<std::string> readVersionFromConf() override {
    Result<std::string> version = FakeDevice::readVersionFromConf();
    if (++reads_ == 3) throw LoopStopped();
    return version;
  }

 private:
  int reads_ = 0;
};

TEST(PollingLoop, RunsCycleAfterCycleReadingTheRecordAfresh) {
  FakeLoop fake;
  fake.exchange = answer(200, "2.0");
  fake.install("1.0");
  // The update records the answered version, so the next cycle is up to date.
  fake.updateRecordsVersion = true;
  DeviceReadThreeTimes device(fake.log, fake.setup);
  PollingLoop loop = fake.loop();
  PollingLoop readingThreeTimes{.deviceId = loop.deviceId,
                                .device = device,
                                .server = loop.server,
                                .update = loop.update,
                                .console = loop.console,
                                .clock = loop.clock};

  EXPECT_THROW(runPollingLoop(readingThreeTimes), LoopStopped);
  const std::string read = "read version /d/version.conf";
  EXPECT_EQ(
      fake.log.entries(),
      (Log{"sleep 10", read, "query [dev-1\n]", "update [1.0] -> [2.0]", "sleep 10", read,
           "query [dev-1\n]", "print 版本号相同，无需下载\n", "sleep 1800", "sleep 10", read}));
}

// Asked to stop, the loop ends at its next step: it leaves a wait at once, and
// after a query (abandoned, or answered) it neither reports nor updates.
TEST(PollingLoop, EndsAtTheStepAStopRequestComesIn) {
  const std::string read = "read version /d/version.conf";
  const std::string query = "query [dev-1\n]";
  struct Case {
    const char* at;
    Result<Answer> exchange;
    NextWait updateResult;
    Log expected;
  } cases[] = {
      {"sleep 10", answer(200, "2.0"), NextWait::kShort, {"sleep 10"}},
      {"query", fail("POST /: abandoned on SIGTERM"), NextWait::kShort, {"sleep 10", read, query}},
      {"query", answer(200, "2.0"), NextWait::kShort, {"sleep 10", read, query}},
      {"sleep 1800",
       answer(200, "1.0"),
       NextWait::kShort,
       {"sleep 10", read, query, "print 版本号相同，无需下载\n", "sleep 1800"}},
      {"update",
       answer(200, "2.0"),
       NextWait::kLong,
       {"sleep 10", read, query, "update [1.0] -> [2.0]", "sleep 1800"}},
      {"update",
       answer(200, "2.0"),
       NextWait::kShort,
       {"sleep 10", read, query, "update [1.0] -> [2.0]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    FakeLoop fake;
    fake.install("1.0");
    fake.exchange = c.exchange;
    fake.updateResult = c.updateResult;
    testing::requestStopAt(fake.log, fake.stop, c.at);
    runPollingLoop(fake.loop());
    EXPECT_EQ(fake.log.entries(), c.expected);
  }
}

}  // namespace
}  // namespace ota
