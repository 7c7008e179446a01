// A tunnel logger for tests (target tunnel_common_testing): it keeps every message, in the order
// written, so a test can read back exactly what the code under test logged.
//
// Thread-safety: any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/common/logger.h"

namespace tunnel::common {

class RecordingLogger final : public Logger {
 public:
  void Info(std::string_view msg) override { Add(msg); }
  void Error(std::string_view msg) override { Add(msg); }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Whether any message begins with `prefix`: for messages that end in an error text of the
  // platform's own wording.
  bool HasPrefix(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  void Add(std::string_view msg) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(msg);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tunnel::common
