// Answers that name another version but nothing to install, end to end: a page
// from something in front of the server, an error record sent with status 200,
// a redirect the client does not follow, a version without a package address,
// a version that cannot name its backup (it would install, and then fail the
// backup of every later update).
// None may stop the service or touch a file; each cycle says what the answer
// lacked, and the next one follows after the short wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e/e2e_fixture.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds kPatience{20'000};
const std::string kNoVersion = "服务器应答中没有版本号，跳过更新";
const std::string kNoAddress = "服务器应答中没有下载地址，跳过更新";
const std::string kNoBackupName = "服务器应答中的版本号不能用作备份文件名，跳过更新";

std::string assigning(std::string_view jsonVersion) {
  return R"({"data":{"version":")" + std::string(jsonVersion) +
         R"(","url":"http://127.0.0.1:9/main","md5":"0123456789abcdef0123456789abcdef",)"
         R"("is_assigned":true},"errCode":0,"errMsg":""})";
}

struct UnusableCase {
  const char* name;
  int status;
  std::string contentType;
  std::string body;
  std::string line;  // what each cycle prints
  std::vector<std::pair<std::string, std::string>> headers = {};
};

void PrintTo(const UnusableCase& row, std::ostream* os) { *os << row.name; }

const UnusableCase kUnusable[] = {
    {"HtmlPage", 200, "text/html; charset=utf-8",
     "<!DOCTYPE html><html><body><form action=\"/login\">Sign in</form></body></html>", kNoVersion},
    {"JsonErrorRecordWithStatus200", 200, "application/json",
     R"({"errCode":401,"errMsg":"token expired"})", kNoVersion},
    {"RedirectNotFollowed",
     300,
     "text/html",
     "<a href=\"/elsewhere\">elsewhere</a>",
     kNoVersion,
     {{"Location", "http://127.0.0.1:" + std::to_string(OTA_E2E_PORT) + "/elsewhere"}}},
    {"VersionWithoutAddress", 200, "application/json",
     R"({"data":{"version":"1.1","url":"","md5":"0123456789abcdef0123456789abcdef",)"
     R"("is_assigned":true},"errCode":0,"errMsg":""})",
     kNoAddress},
    // Longer than a file name may be, for "main_<version>" or its ".tmp" form.
    {"VersionTooLongForABackupName", 200, "application/json", assigning(std::string(300, 'v')),
     kNoBackupName},
    {"VersionOfTheLongestNameButNotItsTemporaryForm", 200, "application/json",
     assigning(std::string(247, 'v')), kNoBackupName},
    {"VersionWithNul", 200, "application/json", assigning("1.1\\u0000"), kNoBackupName},
};

class UnusableAnswerTest : public E2eTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableAnswerTest, StartsNoUpdateSaysWhatIsMissingAndAsksAgainAfterTheShortWait) {
  const UnusableCase& c = GetParam();
  installDevice("1.0", "old executable");
  server_.answerQueries(c.status, c.body, c.contentType);
  for (const auto& [name, value] : c.headers) server_.addQueryHeader(name, value);
  const auto before = fs::last_write_time(device("main"));

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput(c.line + "\n", kPatience, 2)) << agent->output();
  agent->stop(SIGKILL);

  // After the start-up lines, nothing but the one line per cycle.
  const std::vector<std::string> cycleLines = lineTexts(*agent);
  ASSERT_GE(cycleLines.size(), 4u) << agent->output();
  EXPECT_EQ(std::vector<std::string>(cycleLines.begin(), cycleLines.begin() + 2),
            (std::vector<std::string>{"成功读取文件内容: e2e-device", ""}));
  for (size_t i = 2; i < cycleLines.size(); ++i) EXPECT_EQ(cycleLines[i], c.line);
  EXPECT_EQ(agent->errors(), "");

  // Nothing stopped, moved or downloaded.
  EXPECT_TRUE(sudo_.commands().empty()) << ::testing::PrintToString(sudo_.commands());
  EXPECT_EQ(server_.downloads(), 0);
  EXPECT_EQ(listDirectory(OTA_E2E_DEVICE_DIR),
            (std::vector<std::string>{"Deviceld.txt", "main", "version.conf"}));
  EXPECT_EQ(readFile(device("main")), "old executable");
  EXPECT_EQ(fs::last_write_time(device("main")), before);
  EXPECT_EQ(fs::status(device("main")).permissions(), fs::perms(0755));
  EXPECT_EQ(readFile(device("version.conf")), "1.0");

  // The next query follows after the short wait and the query's own time.
  const auto queries = server_.queryTimes();
  ASSERT_GE(queries.size(), 2u);
  EXPECT_GE(queries[1] - queries[0], 10 * kUnit);
  EXPECT_LT(queries[1] - queries[0], 19 * kUnit);
}

INSTANTIATE_TEST_SUITE_P(Answers, UnusableAnswerTest, ::testing::ValuesIn(kUnusable),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ota::testing
