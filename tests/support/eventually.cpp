/*
 * Polls on the steady clock, so setting the system time does not change the wait.
 */
#include "tests/support/eventually.h"

#include <thread>

namespace testsupport {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(interval);
  }
  // With a zero limit this is the only check.
  return cond();
}

}  // namespace testsupport
