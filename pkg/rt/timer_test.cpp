/*
 * Drives timers, After channels and tickers by moving a fake clock by hand, then checks the real
 * clock with one short timer and one that is stopped long before it is due.
 */
#include "pkg/rt/timer.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/rt/fake_clock.h"

namespace rt {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimersFireInDueOrderOnlyWhenTimeMoves) {
  FakeClock clock;
  const SysTime start = clock.Now();
  std::vector<int> order;
  std::vector<SysTime> seen;
  clock.AfterFunc(300s, [&] {
    order.push_back(300);
    seen.push_back(clock.Now());
  });
  clock.AfterFunc(5s, [&] {
    order.push_back(5);
    seen.push_back(clock.Now());
  });
  Timer stopped = clock.AfterFunc(10s, [&] { order.push_back(10); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  // Three timers were armed and one stopped, which leaves two pending.
  EXPECT_EQ(clock.PendingTimers(), 2u);

  clock.Advance(4s);
  EXPECT_TRUE(order.empty());
  clock.Advance(400s);
  EXPECT_EQ(order, (std::vector<int>{5, 300}));
  // Each callback saw the time it was due at.
  EXPECT_EQ(seen[0], start + 5s);
  EXPECT_EQ(seen[1], start + 300s);
  // 4s and 400s add up to 404s, even though callbacks saw the earlier due times on the way.
  EXPECT_EQ(clock.Now(), start + 404s);
}

TEST(FakeClock, AfterChannelAndTicker) {
  FakeClock clock;
  auto c = clock.After(2s);
  EXPECT_FALSE(c.TryRecv().has_value());
  clock.Advance(2s);
  EXPECT_TRUE(c.TryRecv().has_value());

  Ticker ticker(clock, 300s);
  clock.Advance(300s);
  EXPECT_TRUE(ticker.C().TryRecv().has_value());
  // Unread ticks are dropped, not queued.
  clock.Advance(900s);
  // 900s holds three periods of 300s: the first tick fills the single slot and the other two are
  // dropped.
  EXPECT_TRUE(ticker.C().TryRecv().has_value());
  EXPECT_FALSE(ticker.C().TryRecv().has_value());
  ticker.Reset(5s);
  clock.Advance(5s);
  EXPECT_TRUE(ticker.C().TryRecv().has_value());
  ticker.Stop();
  clock.Advance(1h);
  EXPECT_FALSE(ticker.C().TryRecv().has_value());
}

TEST(FakeClock, WaitForTimersSeesATimerArmedByAnotherThread) {
  FakeClock clock;
  Chan<SysTime> fired(1);
  std::thread worker([&] { fired.Send(*clock.After(10s).Recv()); });
  // Advancing before the worker has armed its timer would leave that timer due 10s later, and the
  // Recv below would wait forever.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  EXPECT_TRUE(fired.Recv().has_value());
  worker.join();
}

TEST(SystemClock, AfterFuncRunsAndStopPrevents) {
  Chan<int> ran(2);
  SystemClock().AfterFunc(1ms, [&] { ran.TrySend(1); });
  Timer t = SystemClock().AfterFunc(1h, [&] { ran.TrySend(2); });
  EXPECT_EQ(ran.Recv(), 1);
  EXPECT_TRUE(t.Stop());
}

}  // namespace
}  // namespace rt
