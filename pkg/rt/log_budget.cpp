/*
 * Meters log lines by moving one atomic time an interval ahead for a granted line, or by a plain
 * counter when the interval is zero.
 */
#include "pkg/rt/log_budget.h"

#include <algorithm>
#include <limits>

namespace rt {

LogBudget::LogBudget(int burst, std::chrono::nanoseconds interval)
    : interval_(std::max<int64_t>(interval.count(), 0)),
      span_(std::max(burst - 1, 0) * std::max<int64_t>(interval.count(), 0)),
      full_at_(std::numeric_limits<int64_t>::min()),
      burst_(burst) {}

bool LogBudget::Take(std::chrono::nanoseconds now_d, uint64_t* dropped) {
  const int64_t now = now_d.count();
  if (interval_ == 0 || burst_ <= 0) {
    // The load comes first so that the counter stops growing once the burst is spent; fetch_add
    // settles races for the last places.
    if (burst_ <= 0 || taken_.load(std::memory_order_relaxed) >= burst_ ||
        taken_.fetch_add(1, std::memory_order_relaxed) >= burst_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    *dropped = dropped_.exchange(0, std::memory_order_relaxed);
    return true;
  }
  int64_t cur = full_at_.load(std::memory_order_relaxed);
  for (;;) {
    int64_t base = std::max(cur, now);
    // Ahead by more than a full budget can only mean that the clock stepped back.
    if (base - now > span_ + interval_) base = now;
    // With burst 3 and interval 1s the span is 2s: calls at one instant see leads of 0s, 1s and 2s
    // and pass, and a fourth sees 3s and is refused.
    if (base - now > span_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // A failed exchange reloads cur, so the next round decides afresh.
    if (full_at_.compare_exchange_weak(cur, base + interval_, std::memory_order_relaxed)) break;
  }
  *dropped = dropped_.exchange(0, std::memory_order_relaxed);
  return true;
}

}  // namespace rt
