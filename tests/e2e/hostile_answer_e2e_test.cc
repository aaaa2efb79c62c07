// Answers a hostile or broken update server could give, end to end: strange
// versions (in the answer, or already recorded by an earlier update), addresses
// of other schemes, with user-info or very long names, huge headers and
// redirects to other schemes. None may make the agent write outside its device
// directory, run anything but its three commands, or end.
#include <algorithm>
#include <filesystem>

#include "e2e/device_harness.h"
#include "support/loopback_server.h"

namespace ota::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kPatience{20'000};
const std::string kDir = OTA_E2E_DEVICE_DIR;
const std::string kOld = "old executable, release 1.0";
const std::string kNew = "new executable, release 1.1";
const std::string kRestarted = "成功启动 carstart.service\n";
const std::string kRebooted = "重启命令已执行\n";
const std::string kQueryFailed = "发送请求失败: ";
// A version that could not name its backup would install and then block every
// later update.
const std::string kSkipped = "服务器应答中的版本号不能用作备份文件名，跳过更新\n";

std::string localUrl(std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(OTA_E2E_PORT) + std::string(path);
}

// Backslashes, quotes and control characters escaped for a JSON string.
std::string jsonEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string answerJson(std::string_view version, std::string_view url, std::string_view md5) {
  return "{\"data\":{\"version\":\"" + jsonEscaped(version) + "\",\"url\":\"" + jsonEscaped(url) +
         "\",\"md5\":\"" + std::string(md5) + "\",\"is_assigned\":true},\"errCode\":0}";
}

struct HostileRig {
  E2eUpdateServer& server;
  std::vector<std::shared_ptr<void>> keep = {};
  // Serves the package at /pkg/main and answers with this address for it.
  void answer(std::string_view version, std::string_view url) {
    server.assign("unused", kNew);
    server.answerQueries(200, answerJson(version, url, md5Hex(kNew)));
  }
  std::string loopback(std::function<void(httplib::Server&)> setup, std::string_view path) {
    auto other = std::make_shared<LoopbackServer>(setup);
    keep.push_back(other);
    return other->url(path);
  }
  std::string raw(std::string answer, std::string_view path) {
    auto other = std::make_shared<RawServer>(
        std::vector<RawAnswer>{{std::move(answer), milliseconds(0), ""}});
    keep.push_back(other);
    return other->url(path);
  }
};

struct HostileCase {
  const char* name;
  std::string installedVersion;  // what the record holds before the agent starts
  std::string answeredVersion;   // the version the server names
  std::function<void(HostileRig&, const HostileCase&)> arrange;
  std::string endsWith;  // the line that ends the first attempt
  bool installsNew;
};

void PrintTo(const HostileCase& row, std::ostream* os) { *os << row.name; }

auto answering(std::string url) {
  return [url](HostileRig& r, const HostileCase& c) { r.answer(c.answeredVersion, url); };
}
auto answeringPackage() { return answering(localUrl("/pkg/main")); }

auto redirectingTo(std::string location) {
  return [location](HostileRig& r, const HostileCase& c) {
    std::string url = r.loopback(
        [location](httplib::Server& s) {
          s.Get("/pkg", [location](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(location);
          });
        },
        "/pkg");
    r.answer(c.answeredVersion, url);
  };
}

std::string manyHeaderLines(int count, size_t length) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(length, 'h') + "\r\n";
  return lines;
}

const std::string kLongLabel(60, 'a');

const HostileCase kHostileCases[] = {
    // Versions the server names: recorded as they are, in the record only;
    // those that cannot name a backup are not installed.
    {"AnsweredVersionWithSlashesAndDots", "1.0", "../../../../tmp/escape/..", answeringPackage(),
     kRebooted, true},
    {"AnsweredVersionWithNul", "1.0", std::string("1.1\0/../evil", 12), answeringPackage(),
     kSkipped, false},
    {"AnsweredVersionWithControlCharacters", "1.0", "1.1\r\n\t\x1b[2J\x7f", answeringPackage(),
     kRebooted, true},
    {"AnsweredVersionOfSeveralKiB", "1.0", std::string(8 * 1024, 'v'), answeringPackage(), kSkipped,
     false},
    // Versions an earlier update recorded: they name the backup.
    {"RecordedVersionWithSlashesAndDots", "../../../../tmp/escape", "1.1", answeringPackage(),
     kRebooted, true},
    {"RecordedVersionDotDot", "..", "1.1", answeringPackage(), kRebooted, true},
    {"RecordedVersionWithNul", std::string("1.0\0/../x", 9), "1.1", answeringPackage(), kRestarted,
     false},
    {"RecordedVersionOfSeveralKiB", std::string(8 * 1024, 'v'), "1.1", answeringPackage(),
     kRestarted, false},
    // Addresses.
    {"FileAddress", "1.0", "1.1", answering("file:///etc/passwd"), kRestarted, false},
    {"FtpAddress", "1.0", "1.1", answering("ftp://127.0.0.1:21/main"), kRestarted, false},
    {"DictAddress", "1.0", "1.1", answering("dict://127.0.0.1:2628/d:main"), kRestarted, false},
    {"AddressWithUserInfo", "1.0", "1.1",
     answering("http://agent:s3cret-word@127.0.0.1:" + std::to_string(OTA_E2E_PORT) + "/pkg/main"),
     kRebooted, true},
    // Resolved locally, never through a name server; it is fetched like any other.
    {"VeryLongHostName", "1.0", "1.1",
     answering("http://" +
               [] {
                 std::string name;
                 for (int i = 0; i < 80; ++i) name += kLongLabel + ".";
                 return name;
               }() +
               "localhost:" + std::to_string(OTA_E2E_PORT) + "/pkg/main"),
     kRebooted, true},
    {"VeryLongPath", "1.0", "1.1", answering(localUrl("/" + std::string(200 * 1024, 'p'))),
     kRestarted, false},
    // Redirects of the package request to other schemes.
    {"PackageRedirectToFile", "1.0", "1.1", redirectingTo("file:///etc/passwd"), kRestarted, false},
    {"PackageRedirectToFtp", "1.0", "1.1", redirectingTo("ftp://127.0.0.1:21/main"), kRestarted,
     false},
    // Huge headers, on the package answer and on the query answer.
    {"PackageAnswerWithOneHugeHeader", "1.0", "1.1",
     [](HostileRig& r, const HostileCase& c) {
       r.answer(c.answeredVersion,
                r.raw("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(1024 * 1024, 'h') +
                          "\r\nContent-Length: " + std::to_string(kNew.size()) + "\r\n\r\n" + kNew,
                      "/pkg/main"));
     },
     kRestarted, false},
    {"PackageAnswerWithManyHeaders", "1.0", "1.1",
     [](HostileRig& r, const HostileCase& c) {
       r.answer(c.answeredVersion,
                r.raw("HTTP/1.1 200 OK\r\n" + manyHeaderLines(4096, 1000) +
                          "Content-Length: " + std::to_string(kNew.size()) + "\r\n\r\n" + kNew,
                      "/pkg/main"));
     },
     kRestarted, false},
    {"QueryAnswerWithOneHugeHeader", "1.0", "1.1",
     [](HostileRig& r, const HostileCase& c) {
       r.answer(c.answeredVersion, localUrl("/pkg/main"));
       r.server.addQueryHeader("X-Huge", std::string(1024 * 1024, 'h'));
     },
     kQueryFailed, false},
    {"QueryRedirectToFile", "1.0", "1.1",
     [](HostileRig& r, const HostileCase&) {
       r.server.answerQueries(307, "");
       r.server.addQueryHeader("Location", "file:///etc/passwd");
     },
     kQueryFailed, false},
};

// The names the agent may leave in its device directory.
bool expectedDeviceEntry(const std::string& name) {
  // The record of an update under way is there until the update has ended.
  static const std::vector<std::string> known = {
      "Deviceld.txt", "version.conf", "main", "main.tmp", "backup", "update-in-progress"};
  return std::find(known.begin(), known.end(), name) != known.end();
}

class HostileAnswerTest : public DeviceE2eTest,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileAnswerTest, AgentStaysInsideItsDirectoryAndItsFourCommands) {
  const HostileCase& c = GetParam();
  installDevice(c.installedVersion.c_str(), kOld.c_str());
  writeFile(device("version.conf"), c.installedVersion);  // byte for byte, NUL included
  HostileRig rig{.server = server_};
  c.arrange(rig, c);

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForOutput(c.endsWith, kPatience)) << agent->output();
  EXPECT_TRUE(agent->running()) << agent->output();
  agent->stop(SIGKILL);
  SCOPED_TRACE(agent->output().substr(0, 4000));

  // Nothing beside the device directory, nothing unknown inside it, and only
  // plain single entries in the backup directory.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(fs::path(kDir).parent_path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"device"});
  for (const auto& entry : fs::directory_iterator(kDir)) {
    EXPECT_TRUE(expectedDeviceEntry(entry.path().filename().string())) << entry.path();
  }
  DeviceState state = DeviceState::read();
  for (const auto& name : state.backupEntries) {
    EXPECT_TRUE(name.starts_with("main_")) << name;
    EXPECT_TRUE(fs::is_regular_file(kDir + "/backup/" + name)) << name;
  }
  EXPECT_FALSE(exists("/tmp/escape"));

  EXPECT_EQ(unexpectedCommands(sudo_.commands()), std::vector<std::string>{});
  expectConsistent({{c.installedVersion, kOld}, {c.answeredVersion, kNew}});
  EXPECT_EQ(state.executable, c.installsNew ? kNew : kOld);
  EXPECT_TRUE(state.leftovers().empty()) << state.describe();
  if (exists(device("main.tmp"))) {
    EXPECT_NE(readFile(device("main.tmp")), readFile("/etc/passwd"));
  }
  EXPECT_EQ(agent->output().find("s3cret-word"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileAnswerTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ota::testing
