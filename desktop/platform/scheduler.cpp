/*
 * Passes each request straight to a QTimer single shot, keeping no list of what is pending.
 */
#include "desktop/platform/scheduler.h"

#include <QTimer>

namespace kaltoui {

namespace {

class QtScheduler final : public Scheduler {
 public:
  void singleShot(std::chrono::milliseconds delay, QObject* context,
                  std::function<void()> fn) override {
    QTimer::singleShot(delay, context, std::move(fn));
  }
};

}  // namespace

std::shared_ptr<Scheduler> realScheduler() {
  // Built on the first call and shared by every later caller.
  static auto s = std::make_shared<QtScheduler>();
  return s;
}

}  // namespace kaltoui
