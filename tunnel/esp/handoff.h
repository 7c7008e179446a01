// The hand-off between the two threads of a pipelined session direction: a fixed set of batch
// buffers, known by index, goes round between one producer (which fills a batch: reads and codes
// it) and one consumer (which writes it out: the system call whose kernel work is then done on
// another core than the crypto). Batches reach the consumer in the order the producer passed
// them, so a flow's packets keep their order across the hand-off.
//
// Either side spins for `spin` before it sleeps: at full speed a batch comes every few tens of
// microseconds, and a futex sleep and wake-up costs about as much.
//
// `Close` wakes both sides for good: every later or blocked call returns nothing, and batches not
// yet taken are dropped with the hand-off (the session is stopping).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace tunnel::esp {

class Handoff {
 public:
  // `batches` buffers, all free at first.
  explicit Handoff(size_t batches, std::chrono::microseconds spin = std::chrono::microseconds(0))
      : free_(batches), full_(batches), spin_(spin) {
    for (size_t i = 0; i < batches; ++i) free_.Push(i);
  }

  // Producer: a free batch to fill, or nothing once closed.
  std::optional<size_t> TakeFree() { return Take(free_); }
  // Producer: hands a filled batch on.
  void Pass(size_t i) { Put(full_, i); }
  // Consumer: the oldest batch passed, or nothing once closed.
  std::optional<size_t> TakeFull() { return Take(full_); }
  // Consumer: gives a written batch back.
  void Release(size_t i) { Put(free_, i); }

  void Close() {
    std::lock_guard lk(mu_);
    closed_.store(true);
    cv_.notify_all();
  }

 private:
  // A queue of indices; never holds more than the number of batches.
  struct Ring {
    explicit Ring(size_t cap) : slots(cap) {}
    void Push(size_t i) {
      slots[(head + size.load(std::memory_order_relaxed)) % slots.size()] = i;
      size.fetch_add(1, std::memory_order_release);
    }
    size_t Pop() {
      const size_t i = slots[head];
      head = (head + 1) % slots.size();
      size.fetch_sub(1, std::memory_order_relaxed);
      return i;
    }
    std::vector<size_t> slots;
    size_t head = 0;
    std::atomic<size_t> size{0};  // read without the lock to decide whether to spin on
  };

  std::optional<size_t> Take(Ring& r) {
    const auto until = std::chrono::steady_clock::now() + spin_;
    while (r.size.load(std::memory_order_acquire) == 0 && !closed_.load() && spin_.count() > 0 &&
           std::chrono::steady_clock::now() < until) {
    }
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return closed_.load() || r.size.load() > 0; });
    --waiting_;
    if (closed_.load()) return std::nullopt;
    return r.Pop();
  }

  void Put(Ring& r, size_t i) {
    std::lock_guard lk(mu_);
    r.Push(i);
    // Only a sleeper needs the system call; a spinning side sees the count.
    if (waiting_ > 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Ring free_, full_;
  int waiting_ = 0;  // guarded by mu_
  std::atomic<bool> closed_{false};
  const std::chrono::microseconds spin_;
};

}  // namespace tunnel::esp
