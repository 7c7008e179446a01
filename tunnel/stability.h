// Network stability as the tunnel events report it: setup steps that failed in a row, and the
// heartbeat time-outs of a recent window.
//
// With the defaults, three failures of one step in a row, or three heartbeat time-outs within
// 300 seconds, make the network unstable. A counter stays unstable until its step succeeds again;
// the window until its oldest entry is `interval` old. A negative threshold or interval switches
// its rule off. The flags only inform the user; they change nothing the handler does.
//
// Thread-safety: the counters and `offline` belong to the attempt's task (the run loop reads them
// only after the attempt has ended). The heartbeat window is appended on the session's error
// watcher while events read it, so it has a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/rt/timer.h"

namespace tunnel {

// A ring buffer of a fixed capacity (at least 1). Storage grows with the entries appended, up to
// the capacity: the capacity comes from configuration and may be far larger than what is ever
// recorded.
template <typename T>
class SlidingWindow {
 public:
  explicit SlidingWindow(size_t cap) : cap_(cap < 1 ? 1 : cap) {}

  void Append(T v) {
    lastIndex_ = static_cast<int64_t>(static_cast<size_t>(lastIndex_ + 1) % cap_);
    if (arr_.size() < cap_) {
      arr_.push_back(std::move(v));  // not yet full: lastIndex_ is arr_.size() - 1
    } else {
      arr_[static_cast<size_t>(lastIndex_)] = std::move(v);
    }
    if (len_ < cap_) ++len_;
  }
  // The oldest entry, or T{} when empty.
  T GetFirst() const { return len_ == 0 ? T{} : arr_[getFirstIndex()]; }
  // The newest entry, or T{} when empty.
  T GetLast() const { return len_ == 0 ? T{} : arr_[static_cast<size_t>(lastIndex_)]; }
  // The entries, oldest first, in a new list.
  std::vector<T> CurrentWindow() const {
    std::vector<T> out;
    out.reserve(len_);
    size_t first = getFirstIndex();
    for (size_t i = 0; i < len_; ++i) out.push_back(arr_[(first + i) % cap_]);
    return out;
  }
  size_t Len() const { return len_; }
  size_t Cap() const { return cap_; }

 private:
  size_t getFirstIndex() const {
    return len_ < cap_ ? 0 : static_cast<size_t>(lastIndex_ + 1) % cap_;
  }

  std::vector<T> arr_;
  int64_t lastIndex_ = -1;
  size_t len_ = 0;
  size_t cap_;
};

// The window's text: its entries in UTC, oldest first, "[t1 t2]".
std::string String(const SlidingWindow<rt::SysTime>& w);

struct consecutiveFailuresInfo {
  int64_t configured = 0;
  int64_t count = 0;

  bool hasConsecutiveFailuresOccurred() const { return configured > 0 && count >= configured; }
};

class hbFailureWindow {
 public:
  hbFailureWindow(std::chrono::nanoseconds interval, size_t cap)
      : interval_(interval), window_(cap) {}

  // Times are monotonic: a wall clock set back between two time-outs must neither keep the
  // network unstable for the length of the step nor delay the session's stable timer by it.

  // Records a heartbeat time-out at `now`.
  void append(rt::MonoTime now);
  // Full window whose oldest entry is younger than the interval.
  bool isUnstable(rt::MonoTime now) const;
  // Time until the oldest entry is `interval` old; 0 when not unstable.
  std::chrono::nanoseconds durationUntilStable(rt::MonoTime now) const;

  std::chrono::nanoseconds interval() const { return interval_; }
  SlidingWindow<rt::MonoTime> window() const;

 private:
  bool isUnstableLocked(rt::MonoTime now) const;

  const std::chrono::nanoseconds interval_;
  mutable std::mutex mu_;
  SlidingWindow<rt::MonoTime> window_;  // guarded by mu_
};

struct networkStabilityParams {
  networkStabilityParams(int64_t discovery, int64_t pagInfo, int64_t profile,
                         std::chrono::nanoseconds interval, int64_t threshold, rt::Clock& clock);

  bool offline = false;
  consecutiveFailuresInfo consecutiveDiscoveryFailures;
  consecutiveFailuresInfo consecutiveGetPAGInfoFailures;
  consecutiveFailuresInfo consecutiveGetProfileFailures;
  tunnel::hbFailureWindow hbFailureWindow;

  // Any counter at its threshold, else the heartbeat window, judged now.
  bool isUnstableNetwork() const;
  // For the session run: how long until the heartbeat window counts as stable.
  std::chrono::nanoseconds durationUntilStable() const;
  // Records a heartbeat time-out now.
  void recordHeartbeatTimeout();

 private:
  rt::Clock* clock_;
};

// Builds the record from the configuration's five values (discovery, gateway information and
// profile thresholds, window interval, window threshold): a 0 takes the default (3, 3, 3,
// 300 s, 3), a negative value stays and switches its rule off, and a window threshold below 1
// becomes 1.
std::unique_ptr<networkStabilityParams> newNetworkStabilityParams(
    int64_t discovery, int64_t pagInfo, int64_t profile, std::chrono::nanoseconds interval,
    int64_t threshold, rt::Clock& clock = rt::SystemClock());

}  // namespace tunnel
