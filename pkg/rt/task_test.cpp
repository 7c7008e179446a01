/*
 * Checks that waiting covers nested tasks, that a counted wait can time out, and that an error
 * group cancels on its first failure and returns it.
 */
#include "pkg/rt/task.h"

#include <gtest/gtest.h>

#include <atomic>

namespace rt {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, WaitJoinsEverythingIncludingTasksStartedByTasks) {
  std::atomic<int> ran{0};
  {
    Tasks tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.Go([&] {
        ++ran;
        tasks.Go([&] { ++ran; });
      });
    }
    tasks.Wait();
    // 16 outer tasks each start one more, so 32 runs; the task started after Wait makes 33.
    EXPECT_EQ(ran.load(), 32);
    tasks.Go([&] { ++ran; });
  }  // the destructor joins the last one
  EXPECT_EQ(ran.load(), 33);
}

TEST(WaitGroup, WaitsForAllAndTimesOut) {
  WaitGroup wg;
  Chan<Empty> release;
  Tasks tasks;
  wg.Add(2);
  for (int i = 0; i < 2; ++i) {
    tasks.Go([&] {
      release.Recv();
      wg.Done();
    });
  }
  EXPECT_FALSE(wg.WaitFor(10ms));
  release.Close();
  wg.Wait();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(ErrGroup, FirstFailureCancelsTheOthersAndIsReturned) {
  ErrGroup g{Context()};
  const Error boom = NewError("boom");
  std::atomic<bool> saw_cancel{false};
  // Blocks until the other task's failure cancels the context, so its own error comes second and
  // must not replace boom.
  g.Go([&]() -> Error {
    g.ctx().Wait();
    saw_cancel = true;
    return Errorf("late: %w", g.ctx().Err());
  });
  g.Go([&]() -> Error { return boom; });
  Error err = g.Wait();
  EXPECT_TRUE(Is(err, boom));
  EXPECT_TRUE(saw_cancel.load());
}

TEST(ErrGroup, AllSucceed) {
  ErrGroup g{Context()};
  for (int i = 0; i < 4; ++i) g.Go([] { return Error(); });
  EXPECT_FALSE(g.Wait());
  EXPECT_TRUE(g.ctx().IsDone());  // Wait releases the group's context
}

}  // namespace
}  // namespace rt
