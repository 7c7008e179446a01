// Time: an injectable clock with timers, and the process's real-time timer service.
//
// Code that waits for a period (audit intervals, retry pauses, QR-code lifetimes, heartbeat
// windows) takes a `Clock&` so that tests hand in a `FakeClock` (fake_clock.h, in the test-only
// library rt_testing) and move time by hand instead of sleeping. Timer callbacks run on the
// clock's own thread (real clock) or on the thread that calls `FakeClock::Advance`: keep them short
// (send on a buffered channel, cancel a context).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pkg/rt/chan.h"

namespace rt {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

namespace detail {
struct TimerEntry;
}

// A pending callback. Stop is safe to call at any time, from any thread, any number of times.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerEntry> e) : e_(std::move(e)) {}
  // True when this call kept the callback from running.
  bool Stop();

 private:
  std::shared_ptr<detail::TimerEntry> e_;
};

class Ticker;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // Time for measuring how long something lasts: it only moves forward, whatever is done to the
  // wall clock (set back at boot, stepped by NTP). Clocks that do not say otherwise count it from
  // Now.
  virtual MonoTime Monotonic() const {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(Now().time_since_epoch()));
  }
  // Runs fn once, `d` from now.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;

  // A channel of capacity 1 that receives the time once, `d` from now.
  Chan<SysTime> After(Duration d, Timer* timer = nullptr);
};

// Delivers the time on `C` every period; a tick that finds the previous one unread is dropped.
// Stops on destruction.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<SysTime>& C() const { return c_; }
  void Stop();
  // Restarts the period from now.
  void Reset(Duration period);

 private:
  struct State;
  Chan<SysTime> c_{1};
  std::shared_ptr<State> s_;
};

// Wall time, the steady clock and a timer thread that lives as long as the process.
Clock& SystemClock();

}  // namespace rt
