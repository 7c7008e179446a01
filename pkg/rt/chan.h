// Channels and select, in the shape the rest of the agent is written in.
//
// `Chan<T>` is a reference to a queue of fixed capacity shared by its copies. Capacity 0 is a
// rendezvous: a send returns only once a receiver has taken the value. `Close` wakes every waiting
// receiver (they get no value) and every waiting sender (its send fails); a closed channel still
// gives the values already buffered.
//
// `Select` waits for the first of several receives, sends, a context's end or a time-out and runs
// the handler of exactly the case that completed. Cases are tried in the order they were added.
//
// Channels carry control messages (requests, events, stop signals), not packets: every channel
// operation takes one process-wide lock, which keeps select simple and free of lock-order issues.
//
// Thread-safety: every operation may be called from any thread. A Chan is a handle: copies share
// one queue, and its operations are const because they do not change the handle.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rt {

struct Empty {};

namespace detail {

std::mutex& ChanMutex();

struct Waiter {
  std::condition_variable cv;
  int fired = -1;  // index of the case that completed; -1 while waiting
};

// One waiter's registration on one channel. For a receive `slot` points at a
// std::optional<T> to fill; for a send it points at the T to take and `ok` at the outcome.
struct Sudog {
  Waiter* w;
  int index;
  void* slot;
  bool* ok;
};

class ChanCore {
 public:
  virtual ~ChanCore() = default;
  // All of these run with ChanMutex held. Try* return true when the operation completed.
  virtual bool TryRecvLocked(void* dst) = 0;
  virtual bool TrySendLocked(void* src, bool* ok) = 0;

  void Enqueue(bool recv, Sudog s) { (recv ? recvq_ : sendq_).push_back(s); }
  void Dequeue(Waiter* w) {
    auto gone = [w](const Sudog& s) { return s.w == w; };
    recvq_.erase(std::remove_if(recvq_.begin(), recvq_.end(), gone), recvq_.end());
    sendq_.erase(std::remove_if(sendq_.begin(), sendq_.end(), gone), sendq_.end());
  }

 protected:
  // The first registration whose waiter has not completed elsewhere, removed from the queue.
  static std::optional<Sudog> PopLive(std::deque<Sudog>& q) {
    while (!q.empty()) {
      Sudog s = q.front();
      q.pop_front();
      if (s.w->fired == -1) return s;
    }
    return std::nullopt;
  }
  static void Fire(const Sudog& s) {
    s.w->fired = s.index;
    s.w->cv.notify_one();
  }

  std::deque<Sudog> recvq_;
  std::deque<Sudog> sendq_;
  bool closed_ = false;
};

template <typename T>
class ChanState final : public ChanCore {
 public:
  explicit ChanState(size_t cap) : cap_(cap) {}

  bool TryRecvLocked(void* dst) override {
    auto* out = static_cast<std::optional<T>*>(dst);
    if (auto s = PopLive(sendq_)) {
      T* src = static_cast<T*>(s->slot);
      if (cap_ == 0) {
        out->emplace(std::move(*src));
      } else {
        out->emplace(std::move(buf_.front()));
        buf_.pop_front();
        buf_.push_back(std::move(*src));
      }
      *s->ok = true;
      Fire(*s);
      return true;
    }
    if (!buf_.empty()) {
      out->emplace(std::move(buf_.front()));
      buf_.pop_front();
      return true;
    }
    if (closed_) {
      out->reset();
      return true;
    }
    return false;
  }

  bool TrySendLocked(void* src, bool* ok) override {
    T* value = static_cast<T*>(src);
    if (closed_) {
      *ok = false;
      return true;
    }
    if (auto r = PopLive(recvq_)) {
      static_cast<std::optional<T>*>(r->slot)->emplace(std::move(*value));
      Fire(*r);
      *ok = true;
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(*value));
      *ok = true;
      return true;
    }
    return false;
  }

  // Returns false when the channel was already closed.
  bool CloseLocked() {
    if (closed_) return false;
    closed_ = true;
    while (auto r = PopLive(recvq_)) {
      static_cast<std::optional<T>*>(r->slot)->reset();
      Fire(*r);
    }
    while (auto s = PopLive(sendq_)) {
      *s->ok = false;
      Fire(*s);
    }
    return true;
  }

  size_t LenLocked() const { return buf_.size(); }
  bool ClosedLocked() const { return closed_; }
  size_t cap() const { return cap_; }

 private:
  const size_t cap_;
  std::deque<T> buf_;
};

}  // namespace detail

class Context;

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Blocks until the value is taken (or buffered). False when the channel is or becomes closed.
  bool Send(T value) const;
  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const;
  // Non-blocking forms: false / nullopt when the operation would block.
  bool TrySend(T value) const;
  std::optional<T> TryRecv(bool* closed = nullptr) const;

  // Idempotent: returns false when the channel was already closed.
  bool Close() const {
    std::lock_guard lk(detail::ChanMutex());
    return s_->CloseLocked();
  }
  size_t Len() const {
    std::lock_guard lk(detail::ChanMutex());
    return s_->LenLocked();
  }
  bool Closed() const {
    std::lock_guard lk(detail::ChanMutex());
    return s_->ClosedLocked();
  }
  size_t Cap() const { return s_->cap(); }

  bool operator==(const Chan& o) const { return s_ == o.s_; }

 private:
  friend class Select;
  std::shared_ptr<detail::ChanState<T>> s_;
};

// Waits for the first ready case. Build it, add cases, call Wait once.
//
//   rt::Select()
//       .Recv(events, [&](std::optional<Event> ev) { ... })
//       .Done(ctx, [&] { ... })
//       .After(5s, [&] { ... })
//       .Wait();
class Select {
 public:
  using Clock = std::chrono::steady_clock;

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <typename T, typename F>
  Select& Recv(const Chan<T>& ch, F handler) {
    auto slot = std::make_shared<std::optional<T>>();
    cases_.push_back(Case{ch.s_, true, slot.get(), nullptr,
                          [slot, h = std::move(handler)]() mutable { h(std::move(*slot)); }});
    keep_.push_back(slot);
    return *this;
  }

  template <typename T, typename F>
  Select& Send(const Chan<T>& ch, T value, F handler) {
    auto slot = std::make_shared<std::pair<T, bool>>(std::move(value), false);
    cases_.push_back(Case{ch.s_, false, &slot->first, &slot->second,
                          [slot, h = std::move(handler)]() mutable { h(slot->second); }});
    keep_.push_back(slot);
    return *this;
  }

  // Fires when the context ends.
  Select& Done(const Context& ctx, std::function<void()> handler);

  // Fires when `d` has passed (real time) and nothing else completed.
  Select& After(std::chrono::nanoseconds d, std::function<void()> handler) {
    return Until(Clock::now() + d, std::move(handler));
  }
  Select& Until(Clock::time_point t, std::function<void()> handler) {
    if (!deadline_ || t < *deadline_) {
      deadline_ = t;
      timeout_handler_ = std::move(handler);
    }
    return *this;
  }

  // Fires at once when no other case is ready.
  Select& Default(std::function<void()> handler) {
    default_ = std::move(handler);
    return *this;
  }

  // Runs the handler of the case that completed; returns its index in the order added
  // (-1 for the time-out or default case).
  int Wait();

 private:
  struct Case {
    std::shared_ptr<detail::ChanCore> core;
    bool recv;
    void* slot;
    bool* ok;
    std::function<void()> run;
  };
  std::vector<Case> cases_;
  std::vector<std::shared_ptr<void>> keep_;
  std::optional<Clock::time_point> deadline_;
  std::function<void()> timeout_handler_;
  std::function<void()> default_;
};

template <typename T>
bool Chan<T>::Send(T value) const {
  bool ok = false;
  Select().Send(*this, std::move(value), [&ok](bool r) { ok = r; }).Wait();
  return ok;
}

template <typename T>
std::optional<T> Chan<T>::Recv() const {
  std::optional<T> out;
  Select().Recv(*this, [&out](std::optional<T> v) { out = std::move(v); }).Wait();
  return out;
}

template <typename T>
bool Chan<T>::TrySend(T value) const {
  std::lock_guard lk(detail::ChanMutex());
  bool ok = false;
  return s_->TrySendLocked(&value, &ok) && ok;
}

template <typename T>
std::optional<T> Chan<T>::TryRecv(bool* closed) const {
  std::lock_guard lk(detail::ChanMutex());
  std::optional<T> out;
  bool done = s_->TryRecvLocked(&out);
  if (closed) *closed = done && !out.has_value();
  return out;
}

}  // namespace rt
