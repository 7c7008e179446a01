/*
 * Wait first tries the cases in order under the channel lock, then falls back to the default
 * handler. Failing both, it registers one Waiter with every channel and sleeps until another
 * thread's operation or the deadline sets `fired`. Handlers run after the lock is released, so
 * they may use channels themselves.
 */
#include "pkg/rt/chan.h"

#include "pkg/rt/context.h"

namespace rt {
namespace detail {
std::mutex& ChanMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace detail

Select& Select::Done(const Context& ctx, std::function<void()> handler) {
  return Recv(ctx.Done(), [h = std::move(handler)](std::optional<Empty>) { h(); });
}

int Select::Wait() {
  std::unique_lock lk(detail::ChanMutex());
  for (size_t i = 0; i < cases_.size(); ++i) {
    auto& c = cases_[i];
    bool done = c.recv ? c.core->TryRecvLocked(c.slot) : c.core->TrySendLocked(c.slot, c.ok);
    if (done) {
      lk.unlock();
      c.run();
      return static_cast<int>(i);
    }
  }
  if (default_) {
    lk.unlock();
    default_();
    return -1;
  }

  detail::Waiter w;
  for (size_t i = 0; i < cases_.size(); ++i) {
    auto& c = cases_[i];
    c.core->Enqueue(c.recv, detail::Sudog{&w, static_cast<int>(i), c.slot, c.ok});
  }
  bool timed_out = false;
  while (w.fired == -1) {
    if (deadline_) {
      // A case may complete just as the deadline passes; `fired` is then already set and that case
      // wins.
      if (w.cv.wait_until(lk, *deadline_) == std::cv_status::timeout && w.fired == -1) {
        // Mark fired so that no channel completes a registration of ours from now on.
        w.fired = static_cast<int>(cases_.size());
        timed_out = true;
      }
    } else {
      w.cv.wait(lk);
    }
  }
  // The Waiter lives on this stack frame, so no queue may still point to it after the return.
  for (auto& c : cases_) c.core->Dequeue(&w);
  lk.unlock();

  if (timed_out || cases_.empty()) {
    if (timeout_handler_) timeout_handler_();
    return -1;
  }
  cases_[static_cast<size_t>(w.fired)].run();
  return w.fired;
}

}  // namespace rt
