// The tunnel module's logger: two operations, nothing returned. Every part of the tunnel writes
// through one of these; the agent hands in its "tunnel.log" logger, anything else may hand in any
// implementation or none (`NullLogger`).
//
// Thread-safety: implementations must accept calls from any thread.
#pragma once

#include <string_view>

#include "pkg/rt/error.h"

namespace tunnel::common {

class Logger {
 public:
  virtual ~Logger() = default;
  // One finished message each; the logger adds level, time and line end.
  virtual void Info(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;

  template <typename... Args>
  void Infof(rt::FormatString<Args...> format, const Args&... args) {
    Info(rt::Sprintf(format, args...));
  }
  template <typename... Args>
  void Errorf(rt::FormatString<Args...> format, const Args&... args) {
    Error(rt::Sprintf(format, args...));
  }
};

class NullLogger final : public Logger {
 public:
  void Info(std::string_view) override {}
  void Error(std::string_view) override {}
};

}  // namespace tunnel::common
