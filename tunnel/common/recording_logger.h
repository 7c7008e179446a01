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

 private:
  void Add(std::string_view msg) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(msg);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tunnel::common
