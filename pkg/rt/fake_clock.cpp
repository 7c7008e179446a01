/*
 * Keeps a wall time, a monotonic time and a map of armed timers under one mutex. AfterFunc adds an
 * entry and wakes waiters; Advance steps from one due time to the next and runs the callbacks. A
 * test can call WaitForTimers first, so that the timer it means to fire is already in the map.
 */
#include "pkg/rt/fake_clock.h"

#include <algorithm>

#include "pkg/rt/timer_entry.h"

namespace rt {

FakeClock::FakeClock(SysTime start)
    : now_(start),
      mono_(std::chrono::duration_cast<MonoTime::duration>(start.time_since_epoch())) {}

SysTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard lk(mu_);
  return mono_;
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<detail::TimerEntry>();
  e->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    // seq_ breaks ties, so timers due at the same instant fire in the order they were armed.
    timers_.emplace(
        std::make_pair(mono_ + std::chrono::duration_cast<MonoTime::duration>(d), seq_++), e);
  }
  cv_.notify_all();
  return Timer(e);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  // Both clocks move by the same amount; the wall clock follows monotonic time.
  auto moveTo = [&](MonoTime t) {
    if (t <= mono_) return;
    now_ += std::chrono::duration_cast<SysTime::duration>(t - mono_);
    mono_ = t;
  };
  const MonoTime target = mono_ + std::chrono::duration_cast<MonoTime::duration>(d);
  // begin() is read afresh each round, so a timer armed by a callback also fires here if it is due
  // by target.
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto it = timers_.begin();
    moveTo(it->first.first);
    auto e = it->second;
    timers_.erase(it);
    if (e->Claim()) {
      // fn may call AfterFunc, which takes mu_ and would deadlock if it were still held.
      lk.unlock();
      e->fn();
      lk.lock();
    }
  }
  moveTo(target);
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Entries marked done can stay in the map until their due time, so its size would count too
  // many.
  for (const auto& [k, e] : timers_) n += e->done ? 0 : 1;
  return n;
}

bool FakeClock::WaitForTimers(size_t n, Duration limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (PendingTimers() >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(5));
  }
}

}  // namespace rt
