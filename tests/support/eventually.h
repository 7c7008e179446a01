// Waiting in tests for what other tasks or processes do: a condition polled in real time with a
// bound. Not for the periods of the code under test, which take an injected clock instead.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls `cond` every `interval` until it holds (true) or `limit` has passed (false); `cond` is
// checked once more at the end. The bound is one that only a failing test reaches.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(1));

}  // namespace testsupport
