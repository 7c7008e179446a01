#include "pkg/rt/fake_clock.h"

#include <algorithm>

#include "pkg/rt/timer_entry.h"

namespace rt {

FakeClock::FakeClock(SysTime start) : now_(start) {}

SysTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<detail::TimerEntry>();
  e->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    timers_.emplace(std::make_pair(now_ + std::chrono::duration_cast<SysTime::duration>(d), seq_++),
                    e);
  }
  cv_.notify_all();
  return Timer(e);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const SysTime target = now_ + std::chrono::duration_cast<SysTime::duration>(d);
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto it = timers_.begin();
    now_ = std::max(now_, it->first.first);
    auto e = it->second;
    timers_.erase(it);
    if (e->Claim()) {
      lk.unlock();
      e->fn();
      lk.lock();
    }
  }
  now_ = target;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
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
