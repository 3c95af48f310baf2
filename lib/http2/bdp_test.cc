#include "lib/http2/bdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace http2 {
namespace {

using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1000);

// A peer that always has data to send over a path of fixed bandwidth and
// round-trip time: in each round trip it sends what the path carries, but
// never more than our window. Each round opens with the DATA frame that makes
// the estimator send its PING and ends with that PING's ACK.
struct Path {
  double bytes_per_second;
  Clock::duration rtt;
};

struct Outcome {
  std::vector<uint32_t> windows;  // each window the estimator announced
  int pings = 0;
};

Outcome Simulate(BdpEstimator& estimator, const Path& path, int rounds) {
  constexpr size_t kFrame = 16384;
  Outcome run;
  Clock::time_point now = kStart;
  const double rtt_seconds = std::chrono::duration<double>(path.rtt).count();
  for (int r = 0; r < rounds; ++r) {
    size_t in_flight = std::min<size_t>(estimator.window(), static_cast<size_t>(path.bytes_per_second * rtt_seconds));
    bool first = true;
    while (in_flight > 0) {
      const size_t n = std::min(kFrame, in_flight);
      in_flight -= n;
      const auto ping = estimator.OnData(n, now);
      if (!first) {
        EXPECT_FALSE(ping) << "second PING in one round trip";
        continue;
      }
      first = false;
      if (!ping) return run;  // the estimator has stopped measuring
      EXPECT_EQ(*ping, BdpEstimator::kBdpPingPayload);
      ++run.pings;
    }
    now += path.rtt;
    if (const auto window = estimator.OnPingAck(now)) run.windows.push_back(*window);
  }
  return run;
}

TEST(BdpEstimatorTest, FastPathGrowsToTheCapAndStopsMeasuring) {
  BdpEstimator estimator;
  const Outcome run = Simulate(estimator, {.bytes_per_second = 1e9, .rtt = milliseconds(50)}, 40);
  ASSERT_FALSE(run.windows.empty());
  EXPECT_EQ(run.windows.back(), BdpEstimator::kMaxWindow);
  EXPECT_EQ(estimator.window(), BdpEstimator::kMaxWindow);
  EXPECT_TRUE(std::is_sorted(run.windows.begin(), run.windows.end()));
  EXPECT_TRUE(std::all_of(run.windows.begin(), run.windows.end(),
                          [](uint32_t w) { return w <= BdpEstimator::kMaxWindow; }));
  // Doubling from 65535 reaches the cap in 9 steps; no PING once there.
  EXPECT_EQ(run.windows.size(), 9u);
  EXPECT_EQ(run.pings, static_cast<int>(run.windows.size()));
  EXPECT_FALSE(estimator.OnData(16384, kStart + std::chrono::hours(1)));
}

TEST(BdpEstimatorTest, SlowPathKeepsTheDefaultWindow) {
  BdpEstimator estimator;
  // 400 KB/s over 100 ms: 40000 bytes per round trip, below 2/3 of 65535.
  const Outcome run = Simulate(estimator, {.bytes_per_second = 400e3, .rtt = milliseconds(100)}, 30);
  EXPECT_TRUE(run.windows.empty());
  EXPECT_EQ(estimator.window(), BdpEstimator::kInitialWindow);
  EXPECT_EQ(run.pings, 30);
}

TEST(BdpEstimatorTest, SettlesAtTwiceTheBandwidthDelayProduct) {
  BdpEstimator estimator;
  // 10 MB/s over 100 ms: a bandwidth-delay product of 1000000 bytes.
  Simulate(estimator, {.bytes_per_second = 10e6, .rtt = milliseconds(100)}, 40);
  EXPECT_EQ(estimator.window(), 2000000u);
}

// A sample big enough to grow the window, but measured at a lower bandwidth
// than seen before (the path got slower), leaves the window alone.
TEST(BdpEstimatorTest, GrowsOnlyAtTheHighestBandwidthSeen) {
  BdpEstimator estimator;
  ASSERT_TRUE(estimator.OnData(60000, kStart));
  EXPECT_EQ(estimator.OnPingAck(kStart + milliseconds(10)), 120000u);

  const Clock::time_point later = kStart + std::chrono::seconds(1);
  ASSERT_TRUE(estimator.OnData(16384, later));
  EXPECT_FALSE(estimator.OnData(100000 - 16384, later));
  EXPECT_EQ(estimator.OnPingAck(later + std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(estimator.window(), 120000u);
}

TEST(BdpEstimatorTest, RecognisesOnlyItsOwnAck) {
  const uint8_t ours[8] = {2, 4, 16, 16, 9, 14, 7, 7};
  const uint8_t zeros[8] = {};
  EXPECT_TRUE(BdpEstimator::IsBdpPingAck(ours));
  EXPECT_FALSE(BdpEstimator::IsBdpPingAck(zeros));
  EXPECT_FALSE(BdpEstimator::IsBdpPingAck(std::span<const uint8_t>(ours, 7)));

  BdpEstimator estimator;
  EXPECT_EQ(estimator.OnPingAck(kStart), std::nullopt) << "ACK without a PING outstanding";
}

}  // namespace
}  // namespace http2
