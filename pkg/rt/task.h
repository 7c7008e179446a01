// Owned threads.
//
// `Tasks` starts threads and owns them: `Wait` and the destructor join every one, so no thread
// outlives the object whose state it uses. Finished threads are joined as new ones start, so a
// long-lived owner that starts one task per request does not accumulate them.
//
// `WaitGroup` counts work in flight; `ErrGroup` runs tasks under a shared context that is cancelled
// by the first task that fails, and returns that failure from `Wait`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace rt {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Go(std::function<void()> fn);
  // Joins every task started so far (tasks may start more tasks meanwhile; those are joined too).
  void Wait();

 private:
  struct Entry {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<Entry> running_;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // False when `d` passed with work still counted.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class ErrGroup {
 public:
  explicit ErrGroup(const Context& parent);
  ~ErrGroup() { Wait(); }

  // The group's context: cancelled at the first failure or when Wait returns.
  const Context& ctx() const { return ctx_; }
  void Go(std::function<Error()> fn);
  // Joins every task; returns the first failure.
  Error Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  Tasks tasks_;
  std::mutex mu_;
  Error first_;
};

}  // namespace rt
