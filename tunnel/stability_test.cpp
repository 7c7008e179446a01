#include "tunnel/stability.h"

#include <gtest/gtest.h>

#include <limits>

#include "pkg/rt/fake_clock.h"

namespace tunnel {
namespace {

using std::chrono::seconds;

TEST(SlidingWindowTest, RingBuffer) {
  SlidingWindow<int> w(3);
  EXPECT_EQ(w.GetFirst(), 0);
  EXPECT_EQ(w.GetLast(), 0);
  EXPECT_TRUE(w.CurrentWindow().empty());
  w.Append(1);
  w.Append(2);
  EXPECT_EQ(w.CurrentWindow(), (std::vector<int>{1, 2}));
  EXPECT_EQ(w.GetFirst(), 1);
  w.Append(3);
  w.Append(4);  // overwrites the oldest
  EXPECT_EQ(w.Len(), 3u);
  EXPECT_EQ(w.Cap(), 3u);
  EXPECT_EQ(w.GetFirst(), 2);
  EXPECT_EQ(w.GetLast(), 4);
  EXPECT_EQ(w.CurrentWindow(), (std::vector<int>{2, 3, 4}));
  w.Append(5);
  w.Append(6);
  w.Append(7);
  EXPECT_EQ(w.CurrentWindow(), (std::vector<int>{5, 6, 7}));

  SlidingWindow<rt::SysTime> t(2);
  EXPECT_EQ(String(t), "[]");
  t.Append(rt::SysTime(seconds(1'700'000'000)));
  t.Append(rt::SysTime(seconds(1'700'000'001)) + std::chrono::milliseconds(250));
  EXPECT_EQ(String(t), "[2023-11-14 22:13:20 +0000 UTC 2023-11-14 22:13:21.25 +0000 UTC]");
}

TEST(StabilityTest, DefaultsAndThresholds) {
  rt::FakeClock clock;
  auto d = newNetworkStabilityParams(0, 0, 0, std::chrono::nanoseconds(0), 0, clock);
  EXPECT_EQ(d->consecutiveDiscoveryFailures.configured, 3);
  EXPECT_EQ(d->consecutiveGetPAGInfoFailures.configured, 3);
  EXPECT_EQ(d->consecutiveGetProfileFailures.configured, 3);
  EXPECT_EQ(d->hbFailureWindow.interval(), seconds(300));
  EXPECT_EQ(d->hbFailureWindow.window().Cap(), 3u);

  for (int i = 1; i <= 3; ++i) {
    d->consecutiveDiscoveryFailures.count = i;
    EXPECT_EQ(d->isUnstableNetwork(), i == 3) << i;
  }
  d->consecutiveDiscoveryFailures.count = 0;
  d->consecutiveGetProfileFailures.count = 7;
  EXPECT_TRUE(d->isUnstableNetwork());

  auto off = newNetworkStabilityParams(-1, 2, 0, seconds(10), -2, clock);
  off->consecutiveDiscoveryFailures.count = 1000;
  EXPECT_FALSE(off->isUnstableNetwork());
  EXPECT_EQ(off->hbFailureWindow.window().Cap(), 1u);  // -2 gives a window of one
  off->recordHeartbeatTimeout();
  EXPECT_TRUE(off->isUnstableNetwork());  // one time-out is enough
  clock.Advance(seconds(10));
  EXPECT_FALSE(off->isUnstableNetwork());
}

TEST(StabilityTest, HeartbeatWindow) {
  rt::FakeClock clock;
  auto p = newNetworkStabilityParams(0, 0, 0, std::chrono::nanoseconds(0), 0, clock);
  // Time-outs at 0, 80 and 160 s; at 200 s the network is unstable for another 100 s.
  p->recordHeartbeatTimeout();
  clock.Advance(seconds(80));
  p->recordHeartbeatTimeout();
  clock.Advance(seconds(80));
  EXPECT_FALSE(p->isUnstableNetwork());  // window not full
  p->recordHeartbeatTimeout();
  clock.Advance(seconds(40));
  EXPECT_TRUE(p->isUnstableNetwork());
  EXPECT_EQ(p->durationUntilStable(), seconds(100));
  clock.Advance(seconds(100));
  EXPECT_FALSE(p->isUnstableNetwork());
  EXPECT_EQ(p->durationUntilStable(), seconds(0));

  // A fourth time-out replaces the oldest: judged by the second-oldest (80 s) from now on.
  p->recordHeartbeatTimeout();  // at 300 s
  EXPECT_TRUE(p->isUnstableNetwork());
  EXPECT_EQ(p->durationUntilStable(), seconds(80));

  // A negative interval records but never judges unstable.
  auto neg = newNetworkStabilityParams(0, 0, 0, seconds(-1), 1, clock);
  neg->recordHeartbeatTimeout();
  EXPECT_EQ(neg->hbFailureWindow.window().Len(), 1u);
  EXPECT_FALSE(neg->isUnstableNetwork());
  EXPECT_EQ(neg->durationUntilStable(), seconds(0));
}

// The window is judged on monotonic time: a wall clock set back an hour between time-outs (at
// boot, by NTP) neither keeps the network unstable for the hour nor adds it to the wait.
TEST(StabilityTest, HeartbeatWindowIgnoresAWallClockStep) {
  rt::FakeClock clock;
  auto p = newNetworkStabilityParams(0, 0, 0, std::chrono::nanoseconds(0), 0, clock);
  p->recordHeartbeatTimeout();
  clock.Advance(seconds(80));
  p->recordHeartbeatTimeout();
  clock.StepWall(-std::chrono::hours(1));
  clock.Advance(seconds(80));
  p->recordHeartbeatTimeout();  // at 160 s
  EXPECT_TRUE(p->isUnstableNetwork());
  EXPECT_EQ(p->durationUntilStable(), seconds(140));
  clock.Advance(seconds(140));
  EXPECT_FALSE(p->isUnstableNetwork());
  EXPECT_EQ(p->durationUntilStable(), seconds(0));
}

// The threshold comes from the controller's configuration: a huge one is a window that never
// fills, not an allocation of that many entries.
TEST(StabilityTest, HugeWindowThresholdAllocatesOnlyWhatIsRecorded) {
  rt::FakeClock clock;
  auto p = newNetworkStabilityParams(0, 0, 0, std::chrono::nanoseconds(0),
                                     std::numeric_limits<int64_t>::max(), clock);
  EXPECT_EQ(p->hbFailureWindow.window().Cap(), static_cast<size_t>(INT64_MAX));
  for (int i = 0; i < 5; ++i) {
    p->recordHeartbeatTimeout();
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(p->hbFailureWindow.window().Len(), 5u);
  EXPECT_FALSE(p->isUnstableNetwork());
  EXPECT_EQ(p->durationUntilStable(), seconds(0));
}

}  // namespace
}  // namespace tunnel
