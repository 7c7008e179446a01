// Turning the end of a blocking function into something a select can wait on.
//
// `WaitForFunc(f)` and `WaitForFuncError(f)` run f on a thread of their own. The returned handle
// owns that thread: its destructor joins it, so it waits for f to return. They give no way to stop
// f; the caller stops it by its own means (cancelling a context, stopping the object that f waits
// on) before the handle goes out of scope.
//
// Thread-safety: the channel of a handle may be used from any thread; the handle itself belongs
// to one owner.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "pkg/rt/chan.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace tunnel::common::utils {

// A thread running one function, with a channel that reports its end.
template <typename T>
class FuncWait {
 public:
  FuncWait() = default;
  FuncWait(FuncWait&& o) noexcept : ch_(o.ch_), t_(std::move(o.t_)) {}
  FuncWait& operator=(FuncWait&& o) noexcept {
    if (this != &o) {
      Join();
      ch_ = o.ch_;
      t_ = std::move(o.t_);
    }
    return *this;
  }
  FuncWait(const FuncWait&) = delete;
  FuncWait& operator=(const FuncWait&) = delete;
  ~FuncWait() { Join(); }

  // WaitForFunc: closed, without a value, once f has returned.
  // WaitForFuncError: carries f's result (also an empty error), buffered so that the thread
  // ends even when nobody receives.
  const rt::Chan<T>& C() const { return ch_; }

  // Waits for the function to return (the destructor does this too).
  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  template <typename U>
  friend FuncWait<U> MakeFuncWait(rt::Chan<U> ch, std::function<void()> body);
  FuncWait(rt::Chan<T> ch, std::thread t) : ch_(std::move(ch)), t_(std::move(t)) {}

  rt::Chan<T> ch_{0};
  std::thread t_;
};

template <typename U>
FuncWait<U> MakeFuncWait(rt::Chan<U> ch, std::function<void()> body) {
  return FuncWait<U>(ch, std::thread(std::move(body)));
}

// Runs f; the channel (without buffer) is closed when f returns.
inline FuncWait<rt::Empty> WaitForFunc(std::function<void()> f) {
  rt::Chan<rt::Empty> ch(0);
  return MakeFuncWait<rt::Empty>(ch, [ch, f = std::move(f)]() mutable {
    f();
    ch.Close();
  });
}

// Runs f; its result is sent on a channel of capacity 1.
inline FuncWait<rt::Error> WaitForFuncError(std::function<rt::Error()> f) {
  rt::Chan<rt::Error> ch(1);
  return MakeFuncWait<rt::Error>(ch, [ch, f = std::move(f)]() mutable { ch.Send(f()); });
}

// True when the context has ended (cancelled or past its deadline), looked at without waiting.
inline bool IsCtxExpired(const rt::Context& ctx) { return ctx.IsDone(); }

}  // namespace tunnel::common::utils
