/*
 * Implements timers on one thread that sleeps until the earliest due time, and a ticker built from
 * one-shot timers that rearm themselves. A timer's entry is shared by the queue and the handle,
 * and whichever claims it first decides whether the callback runs.
 */
#include "pkg/rt/timer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/rt/timer_entry.h"

namespace rt {

bool Timer::Stop() {
  if (!e_) return false;
  return e_->Claim();
}

Chan<SysTime> Clock::After(Duration d, Timer* timer) {
  Chan<SysTime> c(1);
  Timer t = AfterFunc(d, [c, this]() mutable { c.TrySend(Now()); });
  if (timer) *timer = t;
  return c;
}

namespace {

// The real clock's timer thread: a queue ordered by due time. It is a function-local static, so
// the thread is joined when the process exits normally.
class RealClock final : public Clock {
 public:
  RealClock() : thread_([this] { Loop(); }) {}
  ~RealClock() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  SysTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<detail::TimerEntry>();
    e->fn = std::move(fn);
    {
      std::lock_guard lk(mu_);
      // The sequence number breaks ties, so timers with the same due time fire in the order they
      // were armed.
      queue_.emplace(std::make_pair(std::chrono::steady_clock::now() + d, seq_++), e);
    }
    cv_.notify_all();
    return Timer(e);
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first.first) {
        cv_.wait_until(lk, it->first.first);
        continue;
      }
      auto e = it->second;
      queue_.erase(it);
      // A stopped timer stays queued until it is due; the claim then fails and it is dropped.
      if (e->Claim()) {
        // The callback may arm a timer on this clock, as a ticker's does, and that takes mu_.
        lk.unlock();
        e->fn();
        e->fn = nullptr;
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t seq_ = 0;
  std::multimap<std::pair<std::chrono::steady_clock::time_point, uint64_t>,
                std::shared_ptr<detail::TimerEntry>>
      queue_;
  // Declared last, so the members Loop uses exist before the thread starts.
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

struct Ticker::State {
  Clock* clock;
  Chan<SysTime> c;
  std::mutex mu;
  Duration period;
  Timer timer;
  uint64_t generation = 0;
  bool stopped = false;

  static void Arm(const std::shared_ptr<State>& s, uint64_t gen) {
    // A strong pointer would form a cycle: the state holds the timer, whose callback would hold
    // the state.
    std::weak_ptr<State> weak = s;
    s->timer = s->clock->AfterFunc(s->period, [weak, gen] {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard lk(st->mu);
      // Reset moves the generation from 0 to 1, say; a generation 0 callback already waiting for
      // the lock then ends here without rearming.
      if (st->stopped || st->generation != gen) return;
      st->c.TrySend(st->clock->Now());
      Arm(st, gen);
    });
  }
};

Ticker::Ticker(Clock& clock, Duration period) : s_(std::make_shared<State>()) {
  s_->clock = &clock;
  s_->c = c_;
  s_->period = period;
  std::lock_guard lk(s_->mu);
  State::Arm(s_, 0);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard lk(s_->mu);
  s_->stopped = true;
  s_->timer.Stop();
}

void Ticker::Reset(Duration period) {
  std::lock_guard lk(s_->mu);
  s_->timer.Stop();
  s_->stopped = false;
  s_->period = period;
  State::Arm(s_, ++s_->generation);
}

}  // namespace rt
