/*
 * Runs work on owned threads and waits for it. Starting a task also moves finished threads out of
 * a locked list and joins them, and waiting swaps the list out and joins it until it is found
 * empty. The error group runs its tasks this way, so its Wait has joined them all before it reads
 * the first failure.
 */
#include "pkg/rt/task.h"

namespace rt {

void Tasks::Go(std::function<void()> fn) {
  std::list<Entry> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->finished->load()) {
        done.splice(done.end(), running_, it++);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    running_.push_back(Entry{std::thread([fn = std::move(fn), finished] {
                               fn();
                               finished->store(true);
                             }),
                             finished});
  }
  // Joined after mu_ is released, so other callers are not held up; these threads have already set
  // their flag.
  for (auto& e : done) e.t.join();
}

void Tasks::Wait() {
  for (;;) {
    std::list<Entry> batch;
    {
      std::lock_guard lk(mu_);
      if (running_.empty()) return;
      batch.swap(running_);
    }
    for (auto& e : batch) {
      if (e.t.get_id() == std::this_thread::get_id()) {
        e.t.detach();  // a task cannot join itself; it ends right after this
        continue;
      }
      e.t.join();
    }
  }
}

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ <= 0) {
    // A surplus Done is clamped: from 0, Add(-1) leaves 0, since waiters test for exactly 0.
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return count_ == 0; });
}

ErrGroup::ErrGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

void ErrGroup::Go(std::function<Error()> fn) {
  tasks_.Go([this, fn = std::move(fn)] {
    if (Error err = fn()) {
      std::lock_guard lk(mu_);
      if (!first_) {
        first_ = err;
        cancel_();
      }
    }
  });
}

Error ErrGroup::Wait() {
  tasks_.Wait();
  cancel_();
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace rt
