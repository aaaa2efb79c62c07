// How long the managed service is down for one update (from the stop to the
// restart) in either order, over a link shaped to a cellular rate with tc's
// token bucket in a network of the test's own: downloading before the stop
// takes the download out of the downtime. scripts/bench-downtime prints the
// figures; BENCHMARKS.md has them.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <random>
#include <sstream>

#include "e2e/e2e_fixture.h"
#include "support/private_network.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

::testing::Environment* const network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment(false));

constexpr milliseconds kPatience{90'000};
constexpr const char* kRate = "5mbit";
constexpr size_t kPackageSize = 8 << 20;

struct Downtime {
  long downloadMs;  // the request for the package to "下载成功"
  long downMs;      // "成功停止 carstart.service" to "成功启动 carstart.service"
};

class DowntimeE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::entered()) GTEST_SKIP() << PrivateNetwork::reason();
    PrivateNetwork::shape(kRate);
  }

  // One whole update of the package by the given agent.
  Downtime update(const std::string& binary, const std::string& package) {
    installDevice("1.0", "old executable");
    server_.assign("1.1", package);
    agentBinary_ = binary;
    const size_t before = server_.downloadTimes().size();
    auto agent = startAgent();
    EXPECT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
    agent->stop(SIGKILL);
    EXPECT_EQ(readFile(device("main")), package);
    const std::vector<steady_clock::time_point> requests = server_.downloadTimes();
    EXPECT_EQ(requests.size(), before + 1);
    if (requests.size() <= before) return {};
    return {.downloadMs = msBetween(requests.back(), agent->timeOf("下载成功")),
            .downMs = msBetween(agent->timeOf("成功停止 carstart.service"),
                                agent->timeOf("成功启动 carstart.service"))};
  }
};

TEST_F(DowntimeE2eTest, DownloadingBeforeTheStopLeavesOnlyTheSwitchAsDowntime) {
  const std::string package = randomPackage(kPackageSize, 28);
  const Downtime stopFirst = update(OTA_E2E_AGENT, package);
  const Downtime downloadFirst = update(OTA_E2E_DOWNLOAD_FIRST_AGENT, package);
  if (HasFailure()) return;

  std::ostringstream figures;
  figures << (kPackageSize >> 20) << " MiB at " << kRate << ", 2 s wait = " << 2 * kUnit.count()
          << " ms: stop first: download " << stopFirst.downloadMs << " ms, service down "
          << stopFirst.downMs << " ms; download first: download " << downloadFirst.downloadMs
          << " ms, service down " << downloadFirst.downMs << " ms";
  RecordProperty("figures", figures.str());
  std::cout << figures.str() << "\n";

  // The link was the bottleneck: 5 Mbit/s carry 8 MiB in no less than 13 s.
  EXPECT_GE(stopFirst.downloadMs, 10'000) << figures.str();
  EXPECT_GE(stopFirst.downMs, stopFirst.downloadMs) << figures.str();
  // Only the switch: the stop, the backup, the promotion and the wait.
  EXPECT_LT(downloadFirst.downMs, stopFirst.downloadMs / 10) << figures.str();
}

}  // namespace
}  // namespace ota::testing
