/*
 * Judges whether the network is unstable from three consecutive-failure counters and a sliding
 * window of heartbeat timeouts. recordHeartbeatTimeout puts the clock's monotonic time into the
 * window, and the network counts as unstable once a counter trips or a full window's oldest entry
 * is younger than the interval. The window has its own mutex, taken by each public method. A
 * separate helper prints windows of wall-clock times.
 */
#include "tunnel/stability.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <memory>

#include "tunnel/common/utils/values.h"

namespace tunnel {

namespace {
// Fallback for all four counts: the three counters and the size of the timeout window.
constexpr int64_t kDefaultThreshold = 3;
constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(300);

// "2006-01-02 15:04:05.999999999 +0000 UTC", trailing fraction zeros dropped.
std::string TimeText(rt::SysTime t) {
  // Floor, not truncation, keeps the remainder non-negative before 1970: -0.25 s becomes second -1
  // plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string s = fmt::format("{:%Y-%m-%d %H:%M:%S}", secs);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50 ms gives "050000000" and ends up as ".05". As
    // nanos is not 0, a non-zero digit is always found.
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    s += "." + frac;
  }
  return s + " +0000 UTC";
}
}  // namespace

std::string String(const SlidingWindow<rt::SysTime>& w) {
  std::string s = "[";
  auto entries = w.CurrentWindow();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) s += ' ';
    s += TimeText(entries[i]);
  }
  return s + "]";
}

void hbFailureWindow::append(rt::MonoTime now) {
  std::lock_guard lk(mu_);
  window_.Append(now);
}

// The caller must hold mu_, which lets durationUntilStable test and compute under one lock.
bool hbFailureWindow::isUnstableLocked(rt::MonoTime now) const {
  // A zero or negative interval switches the window check off.
  if (interval_ <= std::chrono::nanoseconds::zero()) return false;
  if (window_.Len() != window_.Cap()) return false;
  // With three slots, a 300 s interval and timeouts at 0, 100 and 200 s, the network is unstable
  // until just before 300 s; at exactly 300 s it is stable.
  return now - window_.GetFirst() < interval_;
}

bool hbFailureWindow::isUnstable(rt::MonoTime now) const {
  std::lock_guard lk(mu_);
  return isUnstableLocked(now);
}

std::chrono::nanoseconds hbFailureWindow::durationUntilStable(rt::MonoTime now) const {
  std::lock_guard lk(mu_);
  if (!isUnstableLocked(now)) return std::chrono::nanoseconds::zero();
  // Positive whenever it is reached, because the test above has just held for the same now. In the
  // example with timeouts at 0, 100 and 200 s, asking at 200 s gives 100 s.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(window_.GetFirst() + interval_ - now);
}

SlidingWindow<rt::MonoTime> hbFailureWindow::window() const {
  std::lock_guard lk(mu_);
  // Hands out a copy, so the caller can read it without the lock.
  return window_;
}

// Only the clock's address is kept, so the clock must outlive this object.
networkStabilityParams::networkStabilityParams(int64_t discovery, int64_t pagInfo, int64_t profile,
                                               std::chrono::nanoseconds interval, int64_t threshold,
                                               rt::Clock& clock)
    : consecutiveDiscoveryFailures{discovery, 0},
      consecutiveGetPAGInfoFailures{pagInfo, 0},
      consecutiveGetProfileFailures{profile, 0},
      hbFailureWindow(interval, static_cast<size_t>(threshold)),
      clock_(&clock) {}

bool networkStabilityParams::isUnstableNetwork() const {
  for (const auto* c : {&consecutiveDiscoveryFailures, &consecutiveGetPAGInfoFailures,
                        &consecutiveGetProfileFailures}) {
    // One tripped counter is enough, and the clock is then not read.
    if (c->hasConsecutiveFailuresOccurred()) return true;
  }
  return hbFailureWindow.isUnstable(clock_->Monotonic());
}

std::chrono::nanoseconds networkStabilityParams::durationUntilStable() const {
  // Looks at the window alone: the result can be zero while a counter still makes
  // isUnstableNetwork true.
  return hbFailureWindow.durationUntilStable(clock_->Monotonic());
}

void networkStabilityParams::recordHeartbeatTimeout() {
  hbFailureWindow.append(clock_->Monotonic());
}

std::unique_ptr<networkStabilityParams> newNetworkStabilityParams(int64_t discovery,
                                                                  int64_t pagInfo, int64_t profile,
                                                                  std::chrono::nanoseconds interval,
                                                                  int64_t threshold,
                                                                  rt::Clock& clock) {
  using common::utils::Coalesce;
  int64_t window = Coalesce(threshold, kDefaultThreshold);
  // A negative threshold would become a huge window size in the constructor's cast to size_t.
  if (window < 1) window = 1;
  return std::make_unique<networkStabilityParams>(
      Coalesce(discovery, kDefaultThreshold), Coalesce(pagInfo, kDefaultThreshold),
      Coalesce(profile, kDefaultThreshold), Coalesce(interval, kDefaultInterval), window, clock);
}

}  // namespace tunnel
