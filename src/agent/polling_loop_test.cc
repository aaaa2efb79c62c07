#include "agent/polling_loop.h"

#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/call_log.h"

namespace ota {
namespace {

using testing::CallLog;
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

// A loop whose record, exchange and update procedure are fakes that log their calls.
struct FakeLoop {
  CallLog log;
  LoggingClock clock{log};
  LoggingConsole console{log};
  Result<std::string> installed;
  Result<Answer> exchange;
  NextWait updateResult = NextWait::kShort;
  ResponseData updateSaw;

  PollingLoop loop() {
    return PollingLoop{
        .deviceId = "dev-1\n",
        .readInstalledVersion =
            [this] {
              log.add("read record");
              return installed;
            },
        .queryLatestVersion =
            [this](std::string_view id) {
              log.add("query [" + std::string(id) + "]");
              return exchange;
            },
        .update =
            [this](const std::string& lastVersion, const ResponseData& record) {
              log.add("update [" + lastVersion + "] -> [" + record.Data.Version + "]");
              updateSaw = record;
              return updateResult;
            },
        .console = console,
        .clock = clock,
    };
  }
};

struct CycleCase {
  const char* name;
  Result<std::string> installed;
  Result<Answer> exchange;
  NextWait updateResult;
  Log expected;
};

// Names the row in failure reports instead of dumping its bytes.
void PrintTo(const CycleCase& row, std::ostream* os) { *os << row.name; }

const Log kQueried = {"sleep 10", "read record", "query [dev-1\n]"};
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
     {"sleep 10", "read record",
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
    {"RedirectNotFollowedIsAnAnswer", "1.0", answer(302, ""), NextWait::kShort,
     queriedThen({"update [1.0] -> []"})},
};

class PollingCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(PollingCycle, DecidesFromRecordAndAnswer) {
  const CycleCase& c = GetParam();
  FakeLoop fake;
  fake.installed = c.installed;
  fake.exchange = c.exchange;
  fake.updateResult = c.updateResult;

  runPollingCycle(fake.loop());

  EXPECT_EQ(fake.log.entries(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Decisions, PollingCycle, ::testing::ValuesIn(kCycleCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PollingCycle, HandsTheWholeAnswerRecordToTheUpdate) {
  FakeLoop fake;
  fake.installed = "1.0";
  fake.exchange = answer(200, "1.1");
  fake.exchange->record.Data.Description = "fixes";
  runPollingCycle(fake.loop());
  EXPECT_EQ(fake.updateSaw, fake.exchange->record);
}

// Stops the endless loop from a wait, once enough cycles have run.
struct LoopStopped : std::runtime_error {
  LoopStopped() : std::runtime_error("stopped") {}
};

TEST(PollingLoop, RunsCycleAfterCycleReadingTheRecordAfresh) {
  FakeLoop fake;
  fake.exchange = answer(200, "2.0");
  int reads = 0;
  PollingLoop loop = fake.loop();
  // The record changes between cycles; the third read ends the test.
  loop.readInstalledVersion = [&]() -> Result<std::string> {
    fake.log.add("read record");
    switch (++reads) {
      case 1:
        return "1.0";
      case 2:
        return "2.0";
      default:
        throw LoopStopped();
    }
  };

  EXPECT_THROW(runPollingLoop(loop), LoopStopped);
  EXPECT_EQ(fake.log.entries(),
            (Log{"sleep 10", "read record", "query [dev-1\n]", "update [1.0] -> [2.0]", "sleep 10",
                 "read record", "query [dev-1\n]", "print 版本号相同，无需下载\n", "sleep 1800",
                 "sleep 10", "read record"}));
}

}  // namespace
}  // namespace ota
