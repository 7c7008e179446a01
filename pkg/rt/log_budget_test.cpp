#include "pkg/rt/log_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rt {
namespace {

using namespace std::chrono_literals;

TEST(LogBudget, ABurstThenOneLinePerInterval) {
  LogBudget budget(3, 1000ms);
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  uint64_t dropped = 99;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(budget.Take(t0, &dropped));
    EXPECT_EQ(dropped, 0u);
  }
  EXPECT_FALSE(budget.Take(t0, &dropped));
  EXPECT_FALSE(budget.Take(t0 + 500ms, &dropped));
  ASSERT_TRUE(budget.Take(t0 + 1000ms, &dropped));
  EXPECT_EQ(dropped, 2u);
  EXPECT_FALSE(budget.Take(t0 + 1500ms, &dropped));
  // A long quiet spell refills the burst, not more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Take(t0 + 1h, &dropped)) << i;
  EXPECT_FALSE(budget.Take(t0 + 1h, &dropped));
  // A wall clock stepped back an hour does not mute the log for that hour.
  EXPECT_TRUE(budget.Take(t0 + 1s, &dropped));
  EXPECT_EQ(dropped, 1u);
}

TEST(LogBudget, WithoutAnIntervalOnlyTheBurst) {
  LogBudget budget(2, 0ms);
  const auto t0 = std::chrono::system_clock::time_point{} + 100s;
  uint64_t dropped = 0;
  EXPECT_TRUE(budget.Take(t0, &dropped));
  EXPECT_TRUE(budget.Take(t0 + 1h, &dropped));
  EXPECT_FALSE(budget.Take(t0 + 2h, &dropped));
}

// Threads asking at once get exactly the burst between them, and every other line is counted.
TEST(LogBudget, ConcurrentCallersShareOneBudget) {
  LogBudget budget(10, 1h);
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  std::atomic<int> let{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      uint64_t d = 0;
      for (int i = 0; i < 10000; ++i) {
        if (budget.Take(t0, &d)) let.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(let.load(), 10);
  uint64_t dropped = 0;
  ASSERT_TRUE(budget.Take(t0 + 1h, &dropped));
  EXPECT_EQ(dropped, 40000u - 10u);
}

}  // namespace
}  // namespace rt
