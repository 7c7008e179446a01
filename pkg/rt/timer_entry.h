// The shared state of one timer, for the clocks that arm timers (internal to pkg/rt).
#pragma once

#include <atomic>
#include <functional>

namespace rt {
namespace detail {
struct TimerEntry {
  std::function<void()> fn;
  std::atomic<bool> done{false};  // fired or stopped

  // Claims the entry; only one of fire and stop wins.
  bool Claim() { return !done.exchange(true); }
};
}  // namespace detail

}  // namespace rt
