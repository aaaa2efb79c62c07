// Hundreds of cycles against a server that takes turns between full updates,
// error answers, failed downloads and garbage: the agent's descriptors, child
// processes and memory must stay flat.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "e2e/device_harness.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kCycles = 300;
constexpr int kWarmUpCycles = 30;
constexpr auto kDeadline = std::chrono::seconds(150);

struct Sample {
  int cycle;
  int descriptors;
  int children;  // zombies included
  long residentKiB;
};

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count;
}

std::optional<Sample> sample(pid_t pid, int cycle) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Sample s{cycle, countEntries(proc + "/fd"), 0, -1};
  std::ifstream children(proc + "/task/" + std::to_string(pid) + "/children");
  for (std::string child; children >> child;) ++s.children;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.residentKiB = std::stol(line.substr(6));
  }
  if (s.descriptors < 0 || s.residentKiB < 0) return std::nullopt;
  return s;
}

// The idle state of a window: its smallest figures (a query's socket or a
// command's pipe is open only for a moment).
Sample floorOf(const std::vector<Sample>& samples, int from, int to) {
  Sample floor{from, 1 << 30, 1 << 30, 1L << 40};
  for (const Sample& s : samples) {
    if (s.cycle < from || s.cycle > to) continue;
    floor.descriptors = std::min(floor.descriptors, s.descriptors);
    floor.children = std::min(floor.children, s.children);
    floor.residentKiB = std::min(floor.residentKiB, s.residentKiB);
  }
  return floor;
}

class ResourceHygieneTest : public DeviceE2eTest {};

TEST_F(ResourceHygieneTest, DescriptorsChildrenAndMemoryStayFlatOverHundredsOfCycles) {
  installDevice("v0", "executable v0");
  sudo_.on("reboot", {.output = "", .errorOutput = "reboot: not now\n", .exitStatus = 1});
  // Every turn ends with a short wait, so cycles follow each other quickly.
  server_.onQuery([this](int n) {
    const std::string version = "v" + std::to_string(n);
    switch (n % 5) {
      case 0:  // a whole update whose reboot is refused
        server_.assign(version, "executable " + version);
        break;
      case 1:
        server_.answerQueries(500, R"({"errCode":5,"errMsg":"busy"})");
        break;
      case 2:
        server_.assign(version, "<html>missing</html>", 404);
        break;
      case 3:  // the connection drops half-way through the package, which is resumed
        server_.assign(version, "executable " + version);
        server_.onPackageHalfSent([] {});
        break;
      case 4:
        server_.answerQueries(200, "{\"data\": [not json");
        break;
    }
  });

  auto agent = startAgent();
  std::vector<Sample> samples;
  const auto deadline = steady_clock::now() + kDeadline;
  while (server_.queries() < kCycles && steady_clock::now() < deadline && agent->running()) {
    agent->readFor(milliseconds(15));
    if (auto s = sample(agent->pid(), server_.queries())) samples.push_back(*s);
  }
  ASSERT_TRUE(agent->running()) << agent->output().substr(0, 4000);
  ASSERT_GE(server_.queries(), kCycles) << "only " << server_.queries() << " cycles in time";
  agent->stop(SIGKILL);

  const Sample early = floorOf(samples, kWarmUpCycles, kWarmUpCycles + 30);
  const Sample late = floorOf(samples, kCycles - 30, kCycles);
  int mostChildren = 0;
  for (const Sample& s : samples) mostChildren = std::max(mostChildren, s.children);
  std::ostringstream figures;
  figures << "descriptors " << early.descriptors << " -> " << late.descriptors << ", children "
          << early.children << " -> " << late.children << " (at most " << mostChildren
          << "), resident " << early.residentKiB << " KiB -> " << late.residentKiB << " KiB, "
          << samples.size() << " samples";
  RecordProperty("figures", figures.str());
  std::cout << figures.str() << "\n";

  EXPECT_EQ(late.descriptors, early.descriptors) << figures.str();
  EXPECT_EQ(late.children, 0) << figures.str();
  // One command at a time, each waited for.
  EXPECT_LE(mostChildren, 1) << figures.str();
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer freed memory is held in its quarantine, so resident
  // memory grows by design there; the plain build measures the agent itself.
  EXPECT_LE(late.residentKiB - early.residentKiB, 256) << figures.str();
#endif

  // The turns did happen: updates, roll-backs and error answers alike.
  const std::string& out = agent->output();
  EXPECT_GE(countOf(out, "执行重启命令失败"), 2 * (kCycles / 5) - 2);
  EXPECT_GE(countOf(out, "下载中断，从第 "), kCycles / 5 - 2);
  EXPECT_GE(countOf(out, "下载文件失败"), kCycles / 5 - 2);
  EXPECT_GE(countOf(out, "请求出错，状态码: 500"), kCycles / 5 - 2);
}

}  // namespace
}  // namespace ota::testing
