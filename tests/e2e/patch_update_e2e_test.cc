// The agent built with patch updates, against a loopback update server that
// offers a zstd patch beside the whole package: a good patch is all the device
// fetches; every bad one prints why and falls back to the whole package in the
// same attempt, which then decides as any download does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "e2e/e2e_fixture.h"
#include "support/loopback_server.h"
#include "support/zstd_patches.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20'000};
const std::string kDir = OTA_E2E_DEVICE_DIR;
const std::string kFallBack = "增量更新失败，改为下载完整文件: ";

// Two builds of one executable, mostly the same bytes.
struct Releases {
  std::string old = randomPackage(200'000, 1);
  std::string fresh = [this] {
    std::string next = old;
    next.replace(50'000, 3'000, randomPackage(3'000, 2));
    return next + randomPackage(4'000, 3);
  }();
};

// A frame header that announces a result of 2 GiB.
std::string announcingTwoGiB() {
  std::string header = "\x28\xb5\x2f\xfd\xe0";
  for (int byte = 0; byte < 8; ++byte) header += byte == 3 ? '\x80' : '\0';
  return header;
}

class PatchE2eTest : public E2eTest {
 protected:
  PatchE2eTest() {
    agentBinary_ = OTA_E2E_PATCH_AGENT;
    installOld();
    server_.assign("1.1", releases_.fresh);
  }

  // The device on release 1.0, as before any update.
  void installOld() {
    installDevice("1.0", "");
    writeFile(device("main"), releases_.old);
    std::filesystem::remove_all(device("backup"));
    sudo_.clearCommands();
  }

  // Runs the agent through one whole update and stops it.
  std::unique_ptr<AgentProcess> update() {
    auto agent = startAgent();
    EXPECT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
    agent->stop(SIGKILL);
    return agent;
  }

  // The device runs the new release, and nothing of the patch is left.
  void expectUpdated() {
    EXPECT_TRUE(readFile(device("main")) == releases_.fresh);
    EXPECT_EQ(readFile(device("version.conf")), "1.1");
    EXPECT_TRUE(readFile(device("backup/main_1.0")) == releases_.old);
    EXPECT_EQ(listDirectory(kDir),
              (std::vector<std::string>{"Deviceld.txt", "backup", "main", "version.conf"}));
  }

  Releases releases_;
};

TEST_F(PatchE2eTest, AGoodPatchIsAllTheDeviceFetches) {
  server_.offerPatch(makePatch(releases_.old, releases_.fresh), md5Hex(releases_.old));
  auto agent = update();

  std::vector<std::string> lines = {"成功读取文件内容: e2e-device", ""};
  for (const std::string& line : wholeUpdateLines(false)) lines.push_back(line);
  EXPECT_EQ(lineTexts(*agent), lines);
  EXPECT_EQ(agent->errors(), "");
  EXPECT_EQ(server_.patchDownloads(), 1);
  EXPECT_EQ(server_.downloads(), 0);
  EXPECT_EQ(sudo_.commands(), kWholeUpdateCommands);
  expectUpdated();
}

// Every way a patch can fail: one line says why, then the whole package comes
// in the same attempt and is installed as ever.
TEST_F(PatchE2eTest, EveryBadPatchFallsBackToTheWholePackage) {
  const std::string good = makePatch(releases_.old, releases_.fresh);
  const std::string patch = kDir + "/main.patch";
  const std::string oldDigest = md5Hex(releases_.old);
  struct Case {
    const char* name;
    std::string patch;
    std::string why;
    std::string patchFrom = "";  // empty: the old release's digest
    std::string patchUrl = "";   // empty: the server's own
  };
  const Case cases[] = {
      {"for another executable", good,
       "the executable's MD5 is " + oldDigest + ", the patch is for " + md5Hex("1.0 elsewhere"),
       md5Hex("1.0 elsewhere")},
      {"corrupt", corrupted(good), "patch " + patch + ": Restored data doesn't match checksum"},
      {"truncated", good.substr(0, good.size() / 2), "patch " + patch + ": cut short"},
      {"empty", "", "patch " + patch + ": empty"},
      {"made against another file", patchAgainstAnotherBuild(releases_.old),
       "patch " + patch + ": Restored data doesn't match checksum"},
      {"announcing more than the bound", announcingTwoGiB(),
       "patch " + patch + ": announces 2147483648 bytes, over the bound of 1073741824"},
      {"needing another reference", withDictionaryId(good),
       "patch " + patch + ": Dictionary mismatch"},
      // It decodes without its reference, to a file that is not the package.
      {"a plain zstd file", makePatch("", releases_.old),
       "the patched file's MD5 is " + oldDigest + ", the answer's " + md5Hex(releases_.fresh)},
      {"not there", good, "下载文件失败，状态码: 404", "",
       server_.packageUrl().substr(0, server_.packageUrl().rfind('/')) + "/none.zst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installOld();
    server_.offerPatch(c.patch, c.patchFrom.empty() ? oldDigest : c.patchFrom);
    server_.setPatchUrl(c.patchUrl);
    const int packages = server_.downloads();

    auto agent = update();
    const std::vector<std::string> lines = lineTexts(*agent);
    const auto fallBack = std::find(lines.begin(), lines.end(), kFallBack + c.why);
    ASSERT_NE(fallBack, lines.end()) << agent->output();
    // Right after the backup, and then the whole package as ever.
    ASSERT_NE(fallBack, lines.begin());
    EXPECT_EQ(fallBack[-1], "成功停止 carstart.service");
    const std::vector<std::string> whole = wholeUpdateLines(false);
    EXPECT_EQ(std::vector<std::string>(fallBack + 1, lines.end()),
              std::vector<std::string>(whole.begin() + 1, whole.end()));
    EXPECT_EQ(server_.downloads(), packages + 1);
    EXPECT_EQ(sudo_.commands(), kWholeUpdateCommands);
    expectUpdated();
  }
}

// Downloading first, the patch applies to the executable still in place, and
// a bad one falls back before anything is stopped.
TEST_F(PatchE2eTest, DownloadingFirstThePatchComesBeforeTheStop) {
  agentBinary_ = OTA_E2E_PATCH_DOWNLOAD_FIRST_AGENT;
  const std::string good = makePatch(releases_.old, releases_.fresh);
  for (const bool bad : {false, true}) {
    SCOPED_TRACE(bad ? "a bad patch" : "a good patch");
    installOld();
    server_.offerPatch(bad ? good.substr(0, 100) : good, md5Hex(releases_.old));
    const int packages = server_.downloads();
    std::atomic<bool> stoppedBeforeThePatch = true;
    server_.onPatchRequest([&] { stoppedBeforeThePatch = !sudo_.commands().empty(); });

    auto agent = update();
    std::vector<std::string> lines = {"成功读取文件内容: e2e-device", ""};
    if (bad) lines.push_back(kFallBack + "patch " + kDir + "/main.patch: cut short");
    for (const std::string& line : wholeUpdateLines(true)) lines.push_back(line);
    EXPECT_EQ(lineTexts(*agent), lines);
    EXPECT_FALSE(stoppedBeforeThePatch);
    EXPECT_EQ(server_.downloads(), packages + (bad ? 1 : 0));
    EXPECT_EQ(sudo_.commands(), kWholeUpdateCommands);
    expectUpdated();
  }
}

// The patch download takes every rule of the package's: cut twice, it is
// resumed from where it broke, with its validator, and then applied.
TEST_F(PatchE2eTest, APatchDownloadCutTwiceIsResumed) {
  const std::string patch = makePatch(releases_.old, releases_.fresh);
  const size_t first = patch.size() / 3;
  const size_t second = 2 * patch.size() / 3;
  const std::string total = std::to_string(patch.size());
  const std::string validator = "ETag: \"patch-1.0-1.1\"\r\n";
  auto range = [&](size_t from, size_t to) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
           std::to_string(patch.size() - from) + "\r\nContent-Range: bytes " +
           std::to_string(from) + "-" + std::to_string(patch.size() - 1) + "/" + total + "\r\n" +
           validator + "\r\n" + patch.substr(from, to - from);
  };
  RawServer raw({{"HTTP/1.1 200 OK\r\nContent-Length: " + total + "\r\n" + validator + "\r\n" +
                      patch.substr(0, first),
                  milliseconds(0), ""},
                 {range(first, second), milliseconds(0), ""},
                 {range(second, patch.size()), milliseconds(0), ""}});
  server_.offerPatch(patch, md5Hex(releases_.old));
  server_.setPatchUrl(raw.url("/main.zst"));

  auto agent = update();
  EXPECT_EQ(countOf(agent->output(), "下载中断，从第 " + std::to_string(first) + " 字节继续"), 1)
      << agent->output();
  EXPECT_EQ(countOf(agent->output(), "下载中断，从第 " + std::to_string(second) + " 字节继续"), 1);
  EXPECT_EQ(countOf(agent->output(), kFallBack), 0);
  const std::vector<std::string> requests = raw.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(rawHeader(requests[1], "Range"), "bytes=" + std::to_string(first) + "-");
  EXPECT_EQ(rawHeader(requests[2], "If-Range"), "\"patch-1.0-1.1\"");
  EXPECT_EQ(server_.downloads(), 0);
  expectUpdated();
}

// Built without patch updates, the agent reads no patch the answer offers.
TEST_F(PatchE2eTest, WithoutPatchUpdatesTheAnswersPatchIsNotRead) {
  agentBinary_ = OTA_E2E_AGENT;
  server_.offerPatch(makePatch(releases_.old, releases_.fresh), md5Hex(releases_.old));
  auto agent = update();

  std::vector<std::string> lines = {"成功读取文件内容: e2e-device", ""};
  for (const std::string& line : wholeUpdateLines(false)) lines.push_back(line);
  EXPECT_EQ(lineTexts(*agent), lines);
  EXPECT_EQ(server_.patchDownloads(), 0);
  EXPECT_EQ(server_.downloads(), 1);
  expectUpdated();
}

}  // namespace
}  // namespace ota::testing
