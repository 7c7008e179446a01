/*
 * Checks how contexts end and what they pass down the tree. Cancelling a node records the reason,
 * closes its done channel and then does the same to its children, so ends travel down and never
 * up. The first reason recorded stays. Values are looked up the other way, from a context towards
 * the root.
 */
#include "pkg/rt/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace rt {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsTheTreeBelowOnly) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  EXPECT_TRUE(sibling.Done().Closed());
  EXPECT_EQ(sibling.Err().text(), "context canceled");
  cancel_parent();  // idempotent
  cancel_gc();
  cancel_sibling();
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // The parent's error is seen while the child is built, so the child is ended before WithCancel
  // returns.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  cancel_child();
}

TEST(Context, DeadlineFiresAndIsInheritedWhenEarlier) {
  auto [parent, cancel_parent] = WithTimeout(Context(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // 30ms comes before 1h, so the child takes over the parent's deadline, sets no timer of its own
  // and ends through the parent.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());

  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(parent.Err().text(), "context deadline exceeded");

  // A cancel after the deadline does not change why it ended.
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  cancel_parent();

  // A deadline already past ends the context during the call, without a timer.
  auto [past, cancel_past] = WithTimeout(Context(), -1ms);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded()));
  cancel_past();
}

TEST(Context, ValuesAreFoundThroughCancelableChildren) {
  struct Label {
    int n;
  };
  struct Other {
    int n;
  };
  Context with = WithValue<Label>(Context(), std::make_shared<const Label>(Label{3}));
  auto [child, cancel] = WithCancel(with);
  ASSERT_NE(child.Value<Label>(), nullptr);
  EXPECT_EQ(child.Value<Label>()->n, 3);
  // Values are keyed by type, so Other finds nothing although its layout equals Label's.
  EXPECT_EQ(child.Value<Other>(), nullptr);
  // The value context follows its parent's end.
  auto [p, cancel_p] = WithCancel(Context());
  Context v = WithValue<Label>(p, std::make_shared<const Label>(Label{1}));
  cancel_p();
  // A value context has no done channel or error of its own; it asks its nearest cancelable
  // ancestor, here `p`.
  EXPECT_TRUE(Is(v.Err(), ErrCanceled()));
  cancel();
}

TEST(Context, CancelFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, c = ctx] {
      c.Wait();
      ++woke;
    });
  }
  // A waiter that starts only after this finds the channel closed and returns at once, so all 8
  // are counted.
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(Context, SleepCtxReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(SleepCtx(ctx, 1h), ErrCanceled()));
  EXPECT_FALSE(SleepCtx(Context(), 1ms));
}

}  // namespace
}  // namespace rt
