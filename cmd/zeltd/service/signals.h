// The stop signals: interrupt (2), quit (3) and termination (15).
//
// `main` blocks the three signals in its first lines, before any thread exists, so that every
// thread inherits the mask and none of them is ever interrupted or killed by one; a
// SignalWatcher then takes them on its one task through a signalfd. The first signal that
// arrives is recorded and cancels the service's context; the task ends there. Later signals stay
// blocked and pending and change nothing, so a second Ctrl+C cannot cut a stop short.
//
// Thread-safety: signal() may be read from any thread; it is written before the cancellation, so
// a reader that has seen the context end sees the signal.
#pragma once

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace service {

// The signals that stop the service.
sigset_t StopSignals();
// Blocks the stop signals in the calling thread (and so in every thread it starts later) and
// ignores SIGPIPE, so a write to a closed socket fails instead of ending the process.
rt::Error BlockStopSignals();

// "interrupt", "quit", "terminated"; "signal <n>" for any other number.
std::string SignalName(int signo);

class SignalWatcher {
 public:
  // Starts the task; `cancel` is called once, after the first stop signal. The stop signals must
  // be blocked in every thread already (BlockStopSignals in main). Failure: "signalfd: %w".
  static rt::Result<std::unique_ptr<SignalWatcher>> Start(rt::CancelFunc cancel);
  // Wakes the task when it is still waiting and joins it.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // The number of the signal that cancelled the context; 0 until then.
  int signal() const { return signo_.load(std::memory_order_acquire); }

 private:
  SignalWatcher(int sigfd, int wakefd, rt::CancelFunc cancel);
  void Watch();

  const int sigfd_;
  const int wakefd_;
  rt::CancelFunc cancel_;
  std::atomic<int> signo_{0};
  std::thread task_;
};

}  // namespace service
