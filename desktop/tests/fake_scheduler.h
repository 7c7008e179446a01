// A Scheduler whose single-shot calls wait until the test fires them: nothing runs by itself.
#pragma once

#include <QPointer>
#include <chrono>
#include <functional>
#include <vector>

#include "desktop/platform/scheduler.h"

namespace kaltoui::testing {

class FakeScheduler final : public Scheduler {
 public:
  struct Call {
    std::chrono::milliseconds delay;
    QPointer<QObject> context;
    std::function<void()> fn;
  };

  void singleShot(std::chrono::milliseconds delay, QObject* context,
                  std::function<void()> fn) override {
    calls_.push_back(Call{delay, context, std::move(fn)});
  }

  const std::vector<Call>& pending() const { return calls_; }

  // Runs every call pending now (calls they arrange stay pending); returns how many ran.
  int fireAll() {
    std::vector<Call> due;
    due.swap(calls_);
    int ran = 0;
    for (Call& c : due) {
      if (!c.context) continue;
      c.fn();
      ++ran;
    }
    return ran;
  }

 private:
  std::vector<Call> calls_;
};

}  // namespace kaltoui::testing
