// ota-server with two releases and the patch between them, made as a release
// owner makes it (`zstd -19 --patch-from`), and the agent built with patch
// updates: a device on the first release gets the second through the patch
// alone, in either order and in a signed build.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "e2e/e2e_fixture.h"
#include "support/minisign_keys.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20'000};
const std::string kDir = OTA_E2E_DEVICE_DIR;

struct Agent {
  const char* name;
  const char* binary;
  bool signedReleases;
};

void PrintTo(const Agent& agent, std::ostream* os) { *os << agent.name; }

const Agent kAgents[] = {
    {"StopThenDownload", OTA_E2E_PATCH_AGENT, false},
    {"DownloadFirst", OTA_E2E_PATCH_DOWNLOAD_FIRST_AGENT, false},
    {"Signed", OTA_E2E_SIGNED_PATCH_AGENT, true},
};

class ServerPatchE2eTest : public ::testing::TestWithParam<Agent> {
 protected:
  ServerPatchE2eTest() {
    std::filesystem::remove_all(kDir);
    std::filesystem::create_directories(kDir);
  }

  // Runs a command line through the shell; fails the test unless it succeeds.
  static void run(const std::string& command) {
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  }

  // ota-server on the agent's built-in port, serving the releases.
  std::unique_ptr<AgentProcess> startServer() {
    const std::string script = scratch_ / "serve";
    writeScript(script,
                "#!/bin/sh\nexec " + shellQuoted(OTA_SERVER_PROGRAM) + " --releases " +
                    shellQuoted(releases_) + " --listen 127.0.0.1:" + std::to_string(OTA_E2E_PORT) +
                    "\n",
                0755);
    auto server = std::make_unique<AgentProcess>(script, std::vector<std::string>{});
    EXPECT_TRUE(server->waitForOutput("listening on", kPatience)) << server->errors();
    return server;
  }

  TempDir scratch_;
  FakeSudo sudo_{scratch_.path()};
  std::string releases_ = scratch_ / "releases";
};

TEST_P(ServerPatchE2eTest, ADeviceOnTheFirstReleaseGetsTheSecondThroughThePatch) {
  const Agent& agent = GetParam();
  // Two builds of one executable, mostly the same bytes.
  const std::string old = randomPackage(300'000, 11);
  std::string fresh = old;
  fresh.replace(120'000, 2'000, randomPackage(2'000, 12));
  std::filesystem::create_directories(releases_ + "/1.0");
  std::filesystem::create_directories(releases_ + "/1.1/patches");
  writeFile(releases_ + "/1.0/main", old);
  writeFile(releases_ + "/1.1/main", fresh);
  run(shellQuoted(OTA_ZSTD_PROGRAM) + " -qq -19 --patch-from=" +
      shellQuoted(releases_ + "/1.0/main") + " " + shellQuoted(releases_ + "/1.1/main") + " -o " +
      shellQuoted(releases_ + "/1.1/patches/1.0.zst"));
  if (agent.signedReleases) {
    const MinisignKeyPair key =
        MinisignKeyPair::existing(std::string(OTA_E2E_RELEASE_KEYS_DIR) + "/first");
    writeFile(releases_ + "/1.1/main.minisig",
              key.sign(releases_ + "/1.1/main", "ota-agent release 1.1"));
  }
  writeFile(kDir + "/Deviceld.txt", "e2e-device\n");
  writeFile(kDir + "/version.conf", "1.0");
  writeFile(kDir + "/main", old);
  std::filesystem::permissions(kDir + "/main", std::filesystem::perms(0755));

  auto server = startServer();
  auto device =
      std::make_unique<AgentProcess>(agent.binary, std::vector<std::string>{sudo_.pathVariable()});
  ASSERT_TRUE(device->waitForOutput("重启命令已执行\n", kPatience)) << device->output();
  device->stop(SIGKILL);
  server->stop(SIGTERM);

  // The requests: the query, and the patch alone.
  const std::string log = server->output();
  EXPECT_EQ(countOf(log, "POST /api/v1/ota/latestVersion 200"), 1) << log;
  EXPECT_EQ(countOf(log, "GET /packages/1.1/patches/1.0.zst 200"), 1) << log;
  EXPECT_EQ(countOf(log, "GET /packages/1.1/main"), 0) << log;
  EXPECT_EQ(countOf(device->output(), "增量更新失败"), 0) << device->output();
  EXPECT_EQ(countOf(device->output(), "签名检验通过，密钥 "), agent.signedReleases ? 1 : 0);
  EXPECT_TRUE(readFile(kDir + "/main") == fresh);
  EXPECT_EQ(readFile(kDir + "/version.conf"), "1.1");
  EXPECT_FALSE(exists(kDir + "/main.patch"));
  EXPECT_FALSE(exists(kDir + "/main.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Agents, ServerPatchE2eTest, ::testing::ValuesIn(kAgents),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ota::testing
