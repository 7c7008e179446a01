// The hand-off between the threads of a pipelined session direction. A direction owns a fixed
// set of batch buffers, known by index; `BatchQueue`s carry the indices from one thread to the
// next (reader -> coder -> sender, reader -> each adapter writer, ... -> back to the reader), so
// no batch is worked on by two steps at once, and a queue hands out indices in the order they
// were put in: a flow's packets keep their order as long as one thread puts a flow's batches
// into a queue.
//
// Waiting spins for `spin` before it sleeps: at full speed a batch comes every few tens of
// microseconds, and a futex sleep and wake-up costs as much or more (a great deal more in some
// virtual machines, where the wake-up is an interrupt sent to another virtual CPU). A wake-up
// system call is made only for a sleeping taker.
//
// `Close` wakes the taker for good: every later or blocked `Take` returns nothing, and indices
// still queued are dropped (the session is stopping).
//
// Thread-safety: `Put` from any threads, `Take` from one thread at a time, `Close` from any.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace tunnel::esp {

class BatchQueue {
 public:
  // Room for `cap` indices: the direction's batch count, so a `Put` never waits.
  explicit BatchQueue(size_t cap, std::chrono::microseconds spin = std::chrono::microseconds(0))
      : slots_(cap), spin_(spin) {}

  void Put(size_t i) {
    std::lock_guard lk(mu_);
    slots_[(head_ + size_.load(std::memory_order_relaxed)) % slots_.size()] = i;
    size_.fetch_add(1, std::memory_order_release);
    // Only a sleeper needs the system call; a spinning taker sees the count.
    if (sleeping_) cv_.notify_one();
  }

  // The oldest index put, or nothing once closed.
  std::optional<size_t> Take() {
    auto ready = [&] { return size_.load(std::memory_order_acquire) > 0; };
    if (spin_.count() > 0 && !ready()) {
      const auto until = std::chrono::steady_clock::now() + spin_;
      while (!ready() && !closed_.load(std::memory_order_relaxed) &&
             std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();  // leaves the core to its other hardware thread meanwhile
#endif
      }
    }
    std::unique_lock lk(mu_);
    if (!ready() && !closed_.load()) {
      sleeping_ = true;
      cv_.wait(lk, [&] { return closed_.load() || ready(); });
      sleeping_ = false;
    }
    if (closed_.load()) return std::nullopt;
    const size_t i = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    size_.fetch_sub(1, std::memory_order_relaxed);
    return i;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_.store(true);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> slots_;    // guarded by mu_
  size_t head_ = 0;              // guarded by mu_
  bool sleeping_ = false;        // guarded by mu_
  std::atomic<size_t> size_{0};  // changed under mu_; read without it to spin on
  std::atomic<bool> closed_{false};
  const std::chrono::microseconds spin_;
};

}  // namespace tunnel::esp
