// The HTTPS agent over a link as a device in the field has it: in a network of
// the test's own, its loopback shaped to a cellular rate with tc's token bucket,
// and taken down in the middle of a download (shorter and longer than the stall
// bound) or of a version query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/https_fixture.h"
#include "support/private_network.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

::testing::Environment* const network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment(false));

constexpr milliseconds kPatience{40'000};
constexpr const char* kCellularRate = "6mbit";  // about 730 KiB/s of payload
constexpr size_t kPackageSize = 5 << 20;

class SlowLinkE2eTest : public HttpsE2eTest {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::entered()) GTEST_SKIP() << PrivateNetwork::reason();
    PrivateNetwork::shape(kCellularRate);
  }
};

TEST_F(SlowLinkE2eTest, AnUpdateArrivesAtACellularRateWithMemoryFlat) {
  installDevice("1.0", "old executable");
  const std::string package = randomPackage(kPackageSize, 12);
  serveHttps(trustedIdentity()).assign("1.1", package);
  // While the agent waits for the answer to its query, its TLS set up.
  std::atomic<pid_t> pid{0};
  std::atomic<long> idleKiB{-1};
  https_->onQuery([&](int n) {
    if (n == 1) idleKiB = peakResidentKiB(pid.load());
  });

  auto agent = startHttpsAgent();
  pid = agent->pid();
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  const long peakKiB = peakResidentKiB(agent->pid());
  agent->stop(SIGKILL);

  const long downloadMs =
      msBetween(agent->timeOf("成功停止 carstart.service"), agent->timeOf("下载成功"));
  std::ostringstream figures;
  figures << (kPackageSize >> 10) << " KiB in " << downloadMs << " ms at " << kCellularRate
          << "; peak resident " << idleKiB.load() << " KiB at the query, " << peakKiB
          << " KiB after the update";
  RecordProperty("figures", figures.str());
  std::cout << figures.str() << "\n";

  EXPECT_TRUE(readFile(device("main")) == package);
  EXPECT_EQ(readFile(device("version.conf")), "1.1");
  EXPECT_THAT(agent->output(), HasSubstr("MD5 检验通过\n"));
  // The link was the bottleneck: 6 Mbit/s carry 5 MiB in no less than 7 s.
  EXPECT_GE(downloadMs, 5'000) << figures.str();
#if !defined(__SANITIZE_ADDRESS__)
  // The package streams to its file: nothing of it is held in memory. Under an
  // emulator the update's first run of the download, digest, promotion and
  // restart code adds its translation (measured 2.4 to 2.8 MiB on arm64), still
  // less than the 5 MiB package.
#if defined(OTA_TESTS_UNDER_EMULATOR)
  constexpr long kGrowthKiB = 4 * 1024;
#else
  constexpr long kGrowthKiB = 2 * 1024;
#endif
  static_assert(kGrowthKiB < (kPackageSize >> 10));
  ASSERT_GT(idleKiB.load(), 0);
  EXPECT_LE(peakKiB - idleKiB.load(), kGrowthKiB) << figures.str();
#endif
}

// The link goes down a second into the download (about a seventh of it) for
// this long, then comes back.
class LinkCutE2eTest : public SlowLinkE2eTest,
                       public ::testing::WithParamInterface<milliseconds> {};

TEST_P(LinkCutE2eTest, TheDownloadGoesOnAndTheUpdateCompletesInOneAttempt) {
  const milliseconds cut = GetParam();
  installDevice("1.0", "old executable");
  const std::string package = randomPackage(kPackageSize, 12);
  serveHttps(trustedIdentity()).assign("1.1", package);

  auto agent = startHttpsAgent();
  ASSERT_TRUE(agent->waitForOutput("成功停止 carstart.service\n", kPatience)) << agent->output();
  std::this_thread::sleep_for(milliseconds(1000));
  PrivateNetwork::setLinkUp(false);
  agent->readFor(cut);
  PrivateNetwork::setLinkUp(true);
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  const int resumes = countOf(agent->output(), "下载中断，从第 ");
  std::cout << "a cut of " << cut.count() << " ms: " << resumes << " resumes, "
            << https_->downloads() << " package requests\n";
  // The service was stopped once, and the whole package arrived in that one attempt.
  EXPECT_EQ(sudo_.commands(), (std::vector<std::string>{
                                  "systemctl stop carstart.service",
                                  "systemctl restart carstart.service",
                                  "reboot",
                              }));
  EXPECT_EQ(https_->queries(), 1);
  EXPECT_THAT(agent->output(), Not(HasSubstr("下载文件失败")));
  EXPECT_TRUE(readFile(device("main")) == package);
  EXPECT_EQ(readFile(device("version.conf")), "1.1");
  EXPECT_EQ(readFile(device("backup/main_1.0")), "old executable");
  if (cut > kHttpsStallBound) {
    // The stall bound ended the transfer the cut had frozen; a range request
    // went on from there once the link was back. A resume tried while the link
    // was still down never reached the server.
    EXPECT_THAT(agent->output(), HasSubstr("no data received for"));
    EXPECT_GE(resumes, 1);
    EXPECT_GE(https_->downloads(), 2);
    EXPECT_LE(https_->downloads(), resumes + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, LinkCutE2eTest,
                         ::testing::Values(kHttpsStallBound / 3,
                                           kHttpsStallBound + milliseconds(2000)),
                         [](const auto& row) {
                           return row.param < kHttpsStallBound
                                      ? std::string("ShorterThanTheStallBound")
                                      : std::string("LongerThanTheStallBound");
                         });

TEST_F(SlowLinkE2eTest, ACutDuringAVersionQueryEndsItWithinItsBound) {
  installDevice("1.1", "current executable");
  serveHttps(trustedIdentity()).assign("1.1", "current executable");
  std::atomic<bool> cut{false};
  steady_clock::time_point cutAt;
  // The first query arrives and the link goes down before it is answered.
  https_->onQuery([&](int n) {
    if (n != 1) return;
    cutAt = steady_clock::now();
    PrivateNetwork::setLinkUp(false);
    cut = true;
  });

  auto agent = startHttpsAgent();
  const std::string failure = "发送请求失败: POST \"" + kHttpsQueryUrl + "\": ";
  const bool failed = agent->waitForOutput(failure, kHttpsQueryBound + milliseconds(5000));
  const auto failedAt = steady_clock::now();
  if (cut) PrivateNetwork::setLinkUp(true);
  ASSERT_TRUE(cut.load()) << agent->output();
  ASSERT_TRUE(failed) << agent->output();
  ASSERT_TRUE(agent->waitForOutput("版本号相同，无需下载\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  const long endedMs = msBetween(cutAt, failedAt);
  std::cout << "the query ended " << endedMs << " ms after the cut\n";
  EXPECT_THAT(agent->output(), HasSubstr("timed out"));
  EXPECT_LE(endedMs, kHttpsQueryBound.count() + 1000);
  EXPECT_TRUE(sudo_.commands().empty()) << ::testing::PrintToString(sudo_.commands());
  EXPECT_EQ(readFile(device("main")), "current executable");
}

}  // namespace
}  // namespace ota::testing
