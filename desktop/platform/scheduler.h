// Single-shot timers behind a seam, so that the periods the user interface waits for (the 5 s
// reconnection of the agent link, the 5 s activation retry, the 300 s status check) can be fired
// by a test instead of waited for.
//
// Contract: `singleShot` calls `fn` once, on the GUI thread, `delay` after the call, unless
// `context` has been destroyed by then (the call is then dropped). Calls are never cancelled or
// merged: each call arranges its own. GUI thread only.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

namespace kaltoui {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void singleShot(std::chrono::milliseconds delay, QObject* context,
                          std::function<void()> fn) = 0;
};

// Qt's own single-shot timers.
std::shared_ptr<Scheduler> realScheduler();

}  // namespace kaltoui
