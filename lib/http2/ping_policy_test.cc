#include "lib/http2/ping_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace http2 {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Far from the clock's epoch, so that "no previous PING" cannot be confused
// with a PING at time zero.
const Clock::time_point kStart = Clock::time_point{} + hours(1000);

struct PingStep {
  Clock::duration at;          // since kStart
  bool calls_active = true;
  bool response_before = false;  // OnResponseSent() just before this PING
  int strikes_after;
  bool too_many = false;
};

struct PingScenario {
  const char* name;
  std::vector<PingStep> steps;
};

class PingStrikeTest : public testing::TestWithParam<PingScenario> {};

TEST_P(PingStrikeTest, CountsStrikes) {
  PingPolicy policy;
  int i = 0;
  for (const PingStep& step : GetParam().steps) {
    SCOPED_TRACE(testing::Message() << "step " << i++);
    if (step.response_before) policy.OnResponseSent();
    EXPECT_EQ(policy.OnPing(kStart + step.at, step.calls_active), step.too_many);
    EXPECT_EQ(policy.strikes(), step.strikes_after);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, PingStrikeTest,
    testing::Values(
        PingScenario{"FirstIsFreeThirdStrikeEnds",
                     {{seconds(0), true, false, 0},
                      {seconds(1), true, false, 1},
                      {seconds(2), true, false, 2},
                      {seconds(3), true, false, 3, true}}},
        // The interval counts from the previous PING, strike or not.
        PingScenario{"ActiveFiveMinuteBoundary",
                     {{seconds(0), true, false, 0},
                      {minutes(5), true, false, 0},
                      {minutes(10) - nanoseconds(1), true, false, 1},
                      {minutes(15) - nanoseconds(1), true, false, 1},
                      {minutes(15), true, false, 2}}},
        PingScenario{"IdleTwoHourBoundary",
                     {{seconds(0), false, false, 0},
                      {hours(2), false, false, 0},
                      {hours(4) - nanoseconds(1), false, false, 1},
                      {hours(5), false, false, 2},
                      {hours(7), false, false, 2}}},
        // Ten minutes apart is fine with calls open, not without.
        PingScenario{"IntervalFollowsCallActivity",
                     {{minutes(0), true, false, 0},
                      {minutes(10), true, false, 0},
                      {minutes(20), false, false, 1},
                      {minutes(30), true, false, 1}}},
        // A response since the previous PING clears the count and makes the
        // PING no strike; counting then starts again from zero.
        PingScenario{"ResponseResetsCount",
                     {{seconds(0), true, false, 0},
                      {seconds(1), true, false, 1},
                      {seconds(2), true, false, 2},
                      {seconds(3), true, true, 0},
                      {seconds(4), true, false, 1},
                      {seconds(5), true, false, 2},
                      {seconds(6), true, false, 3, true}}},
        // A response counts once: the PING after the reset one strikes again.
        PingScenario{"ResponseCountsOnce",
                     {{seconds(0), true, true, 0},
                      {seconds(1), true, false, 1},
                      {seconds(2), true, true, 0},
                      {seconds(3), true, false, 1}}}),
    [](const testing::TestParamInfo<PingScenario>& info) { return info.param.name; });

class KeepaliveTest : public testing::Test {
 protected:
  Keepalive keepalive_{Keepalive::Options{}, kStart};
};

TEST_F(KeepaliveTest, PingsAfterTwoIdleHoursAndClosesTwentySecondsLater) {
  EXPECT_EQ(keepalive_.NextDeadline(), kStart + hours(2));
  EXPECT_EQ(keepalive_.OnTimer(kStart + hours(2) - nanoseconds(1)), Keepalive::Action::kNone);
  EXPECT_EQ(keepalive_.OnTimer(kStart + hours(2)), Keepalive::Action::kSendPing);
  EXPECT_EQ(keepalive_.NextDeadline(), kStart + hours(2) + seconds(20));
  // A timer that fires early sends no second PING.
  EXPECT_EQ(keepalive_.OnTimer(kStart + hours(2) + seconds(19)), Keepalive::Action::kNone);
  EXPECT_EQ(keepalive_.OnTimer(kStart + hours(2) + seconds(20)), Keepalive::Action::kClose);
}

TEST_F(KeepaliveTest, AnyFrameRestartsTheIdleTime) {
  keepalive_.OnFrameReceived(kStart + hours(1));
  EXPECT_EQ(keepalive_.OnTimer(kStart + hours(2)), Keepalive::Action::kNone);
  EXPECT_EQ(keepalive_.NextDeadline(), kStart + hours(3));
  EXPECT_EQ(keepalive_.OnTimer(kStart + hours(3)), Keepalive::Action::kSendPing);

  // The answer (or any other frame) within the timeout keeps the connection.
  keepalive_.OnFrameReceived(kStart + hours(3) + seconds(19));
  EXPECT_EQ(keepalive_.OnTimer(kStart + hours(3) + seconds(20)), Keepalive::Action::kNone);
  EXPECT_EQ(keepalive_.NextDeadline(), kStart + hours(5) + seconds(19));
  EXPECT_EQ(keepalive_.OnTimer(kStart + hours(5) + seconds(19)), Keepalive::Action::kSendPing);
}

TEST(KeepaliveOptionsTest, ShortDurationsForTests) {
  Keepalive keepalive({.time = seconds(3), .timeout = seconds(1)}, kStart);
  EXPECT_EQ(keepalive.OnTimer(kStart + seconds(3)), Keepalive::Action::kSendPing);
  EXPECT_EQ(keepalive.OnTimer(kStart + seconds(4)), Keepalive::Action::kClose);
}

}  // namespace
}  // namespace http2
