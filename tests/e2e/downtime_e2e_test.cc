// How long the managed service is down for one update (from the stop to the
// restart) in either order, over a link shaped to a cellular rate with tc's
// token bucket in a network of the test's own: downloading before the stop
// takes the download out of the downtime, and a patch shrinks it to the
// patch's few bytes. scripts/bench-downtime prints the figures; BENCHMARKS.md
// has them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>

#include "e2e/e2e_fixture.h"
#include "support/private_network.h"
#include "support/zstd_patches.h"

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

  // One whole update of the package by the given agent; with a patch, one
  // that the agent applies to old.
  Downtime update(const std::string& binary, const std::string& package,
                  const std::string& old = "old executable", const std::string& patch = "") {
    installDevice("1.0", "");
    writeFile(device("main"), old);
    server_.assign("1.1", package);
    if (!patch.empty()) server_.offerPatch(patch, md5Hex(old));
    agentBinary_ = binary;
    if (!patch.empty()) return patched(package);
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

  // The same through the patch: its request to "下载成功".
  Downtime patched(const std::string& package) {
    std::atomic<long long> requestedAt{0};
    server_.onPatchRequest([&] { requestedAt = steady_clock::now().time_since_epoch().count(); });
    auto agent = startAgent();
    EXPECT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
    agent->stop(SIGKILL);
    EXPECT_TRUE(readFile(device("main")) == package);
    EXPECT_EQ(countOf(agent->output(), "增量更新失败"), 0) << agent->output();
    const steady_clock::time_point requested{steady_clock::duration(requestedAt.load())};
    return {.downloadMs = msBetween(requested, agent->timeOf("下载成功")),
            .downMs = msBetween(agent->timeOf("成功停止 carstart.service"),
                                agent->timeOf("成功启动 carstart.service"))};
  }
};

TEST_F(DowntimeE2eTest, DownloadingBeforeTheStopLeavesOnlyTheSwitchAsDowntime) {
  const std::string package = randomPackage(kPackageSize, 28);
  const Downtime stopFirst = update(OTA_E2E_AGENT, package);
  const Downtime downloadFirst = update(OTA_E2E_DOWNLOAD_FIRST_AGENT, package);
  // The next build of an executable: 40 pieces of 2000 bytes changed.
  const std::string old = randomPackage(kPackageSize, 27);
  std::string next = old;
  for (size_t piece = 0; piece < 40; ++piece) {
    next.replace(piece * (kPackageSize / 40), 2000, randomPackage(2000, 100 + piece));
  }
  const std::string patch = makePatch(old, next);
  const Downtime throughPatch = update(OTA_E2E_PATCH_AGENT, next, old, patch);
  if (HasFailure()) return;

  std::ostringstream figures;
  figures << (kPackageSize >> 20) << " MiB at " << kRate << ", 2 s wait = " << 2 * kUnit.count()
          << " ms: stop first: download " << stopFirst.downloadMs << " ms, service down "
          << stopFirst.downMs << " ms; download first: download " << downloadFirst.downloadMs
          << " ms, service down " << downloadFirst.downMs << " ms; stop first through a patch of "
          << patch.size() << " bytes: download and apply " << throughPatch.downloadMs
          << " ms, service down " << throughPatch.downMs << " ms";
  RecordProperty("figures", figures.str());
  std::cout << figures.str() << "\n";

  // The link was the bottleneck: 5 Mbit/s carry 8 MiB in no less than 13 s.
  EXPECT_GE(stopFirst.downloadMs, 10'000) << figures.str();
  EXPECT_GE(stopFirst.downMs, stopFirst.downloadMs) << figures.str();
  // Only the switch: the stop, the backup, the promotion and the wait.
  EXPECT_LT(downloadFirst.downMs, stopFirst.downloadMs / 10) << figures.str();
  // The patch's few bytes instead of the package's: far less downtime. Beside
  // the transfer, the digests and the flush of the 8 MiB file take about
  // 0.2 s here, up to 2 s on a loaded machine under the sanitizers.
  EXPECT_LT(throughPatch.downMs, stopFirst.downMs / 4) << figures.str();
}

}  // namespace
}  // namespace ota::testing
