// Time that moves only when a test says so: a Clock whose timers fire inside `Advance`, on the
// calling thread, in order of their due time. Timers, like the real clock's, follow monotonic
// time: `StepWall` sets the wall clock forward or back as an administrator would, moving neither
// monotonic time nor any timer. For tests only (the library rt_testing).
//
// Thread-safety: every operation may be called from any thread; timer callbacks run without the
// clock's lock held, so they may arm new timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/rt/timer.h"

namespace rt {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000)));

  SysTime Now() const override;
  MonoTime Monotonic() const override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward, running every timer that falls due in order of its due time.
  void Advance(Duration d);
  // Moves the wall clock alone, by `d` (negative: back).
  void StepWall(Duration d);
  // Pending (not stopped, not fired) timers.
  size_t PendingTimers() const;
  // Waits (real time, at most `limit`) until at least n timers are pending: lets a test move time
  // only once the code under test has armed its timer.
  bool WaitForTimers(size_t n, Duration limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SysTime now_;
  MonoTime mono_;
  uint64_t seq_ = 0;
  std::multimap<std::pair<MonoTime, uint64_t>, std::shared_ptr<detail::TimerEntry>> timers_;
};

}  // namespace rt
