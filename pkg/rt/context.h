// Cancellation contexts: a tree of activities that end together.
//
// A Context ends when it is cancelled, when its deadline passes, or when its parent ends; a child
// inherits its parent's deadline when that is earlier. `Done()` is a channel that is closed when
// the context ends, so it can stand in a `Select` beside other channels; `Err()` then says why
// ("context canceled" or "context deadline exceeded", both fixed values for `Is`).
//
// Contexts also carry values keyed by type (`WithValue<T>`, `Value<T>`): the request label
// travels this way.
//
// Thread-safety: Context is a cheap, copyable handle; every operation is thread-safe.
// Cancelling is idempotent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/rt/chan.h"
#include "pkg/rt/error.h"

namespace rt {

// "context canceled"
const Error& ErrCanceled();
// "context deadline exceeded"
const Error& ErrDeadlineExceeded();

namespace detail {
struct CtxState;
}

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never ends, carries nothing. A default-constructed Context is the root too.
  Context() = default;
  static Context Background() { return Context(); }

  // Closed when the context ends.
  Chan<Empty> Done() const;
  // Empty while the context runs; afterwards why it ended.
  Error Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const { Done().Recv(); }

  template <typename T>
  std::shared_ptr<const T> Value() const {
    return std::static_pointer_cast<const T>(ValueOf(&TypeKey<T>::id));
  }

 private:
  template <typename T>
  struct TypeKey {
    static constexpr char id = 0;
  };
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<const void> ValueOf(const void* key) const;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point t);
  template <typename T>
  friend Context WithValue(const Context& parent, std::shared_ptr<const T> v);
  friend Context WithValueKey(const Context& parent, const void* key,
                              std::shared_ptr<const void> v);

  std::shared_ptr<detail::CtxState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point t);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                  std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

Context WithValueKey(const Context& parent, const void* key, std::shared_ptr<const void> v);

template <typename T>
Context WithValue(const Context& parent, std::shared_ptr<const T> v) {
  return WithValueKey(parent, &Context::TypeKey<T>::id, std::move(v));
}

// Sleeps for `d` unless the context ends first; returns the context's error in that case.
Error SleepCtx(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace rt
