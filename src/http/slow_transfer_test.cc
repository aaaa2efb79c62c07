#include "http/slow_transfer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ota {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Arrival {
  milliseconds at;
  size_t count;
};

// count bytes at the end of each of the first seconds seconds.
std::vector<Arrival> everySecond(size_t count, int seconds) {
  std::vector<Arrival> arrivals;
  for (int i = 1; i <= seconds; ++i) arrivals.push_back({std::chrono::seconds(i), count});
  return arrivals;
}

TEST(SlowTransferWatchTest, TooSlowWhenAWindowHoldsFewerThanTheFigure) {
  // 1000 bytes within 10 s, as a download's bound scaled down.
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    milliseconds now;
    bool tooSlow;
    milliseconds left;
  } cases[] = {
      {"nothing yet, within the window", {}, 9'999ms, false, 1ms},
      {"nothing for a whole window", {}, 10'000ms, true, 0ms},
      {"too little since the start", {{1s, 999}}, 10'000ms, true, 0ms},
      {"the figure in one piece", {{9s, 1000}}, 18'999ms, false, 1ms},
      {"the figure in one piece, a window ago", {{9s, 1000}}, 19'000ms, true, 0ms},
      // A trickle: 100 bytes a second never falls silent, yet 10 s hold only 1000
      // bytes when the first of them counts, and 900 once it is a window old.
      {"a steady trickle at the figure", everySecond(100, 10), 10'500ms, false, 500ms},
      {"the same trickle a second later", everySecond(100, 10), 11'000ms, true, 0ms},
      // Many small pieces then one big one: only the big one is needed.
      {"a burst after a trickle", {{1s, 10}, {2s, 10}, {3s, 10}, {12s, 5000}}, 21'000ms, false, 1s},
      {"empty pieces do not count", {{1s, 0}, {2s, 0}}, 10'000ms, true, 0ms},
  };
  const auto start = SlowTransferWatch::Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SlowTransferWatch watch(1000, 10s, start);
    for (const Arrival& a : c.arrivals) watch.arrived(a.count, start + a.at);
    EXPECT_EQ(watch.tooSlow(start + c.now), c.tooSlow) << c.what;
    EXPECT_EQ(watch.untilTooSlow(start + c.now), c.left) << c.what;
  }
}

TEST(SlowTransferWatchTest, ZeroFigureOrWindowNeverTrips) {
  const auto start = SlowTransferWatch::Clock::now();
  for (SlowTransferWatch watch :
       {SlowTransferWatch(0, 10s, start), SlowTransferWatch(10, 0s, start)}) {
    EXPECT_FALSE(watch.enabled());
    watch.arrived(1, start);
    EXPECT_FALSE(watch.tooSlow(start + 24h));
  }
}

}  // namespace
}  // namespace ota
