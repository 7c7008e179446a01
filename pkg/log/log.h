// Leveled logging into size-limited, gzip-rotated files.
//
// A `Logger` writes one line per entry, "LEVEL  |2024/05/28 04:48:03.1234 UTC| message\n", through
// a `RotatingFileWriter` (rotating_file.h); the level is fixed at info, so debug entries are
// dropped before they are formatted. The service builds two: the process-wide logger (`Setup`,
// then the free `Infof`/`Errorf`/`Debugf` below) and the tunnel's own logger on "tunnel.log"
// (`NewLogger`, handed to the tunnel through `TunnelLogger`, tunnel_logger.h).
//
// Formats are the system's printf-style texts (rt::Sprintf, pkg/rt/format.h: %s %d %v ...), checked
// at compile time when constant; a format that does not fit its values still logs its line, with
// the fault shown in place, and never throws.
// Call the free functions qualified (`logging::Errorf`): unqualified, an rt::Error argument also
// brings rt::Errorf in by argument-dependent lookup.
//
// Thread-safety: every operation may be called from any thread. Each Logger holds one lock over
// formatting and writing an entry, so lines never interleave and a rotation makes the other
// callers of that logger wait. Separate loggers have separate locks and files.
//
// Process exit: the first logger registers an rt::OnExit flush that waits for every live logger's
// entry in progress (a rotation included), stops further rotations (later lines are still
// appended) and flushes stdio, so rt::Exit never cuts a line or a rotation short.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"

namespace logging {

// Ordered from most to least severe; entries less severe than a logger's level are dropped.
enum class Level : int { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// GCC 12 warns about designated initializers that leave members out: set members by assignment.
struct LoggerOptions {
  // Source of each line's time; nullptr means rt::SystemClock().
  rt::Clock* clock = nullptr;
  // Where a failed write is reported ("Failed to write to log, ...\n"); empty means file
  // descriptor 2, the standard-error file once Setup has run.
  std::function<void(std::string_view)> report_failure;
};

class RotatingFileWriter;

class Logger {
 public:
  // A logger at info level over an open writer (NewLogger opens one on a path).
  Logger(std::unique_ptr<RotatingFileWriter> out, LoggerOptions opts);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one entry (the message is already formatted). A write failure drops the line and is
  // reported through LoggerOptions::report_failure; the next entry tries again.
  void Log(Level level, std::string_view msg);
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(level_); }

  template <typename... Args>
  void Errorf(rt::FormatString<Args...> format, const Args&... args) {
    Logf(Level::Error, format, args...);
  }
  template <typename... Args>
  void Infof(rt::FormatString<Args...> format, const Args&... args) {
    Logf(Level::Info, format, args...);
  }
  template <typename... Args>
  void Debugf(rt::FormatString<Args...> format, const Args&... args) {
    Logf(Level::Debug, format, args...);
  }

  // Formats (rt::Sprintf) and logs, when the level is enabled.
  template <typename... Args>
  void Logf(Level level, rt::FormatString<Args...> format, const Args&... args);

 private:
  friend void FlushAll();

  const Level level_ = Level::Info;
  rt::Clock* clock_;
  std::function<void(std::string_view)> report_failure_;
  std::mutex mu_;  // one entry at a time: formatting, writing and rotating
  std::unique_ptr<RotatingFileWriter> out_;
};

// A logger at info level on a rotating file: `path` is rotated when a line would take it past
// `max_file_size` bytes, keeping `max_rotated_files` gzip generations. Fails with
// "new rotating file: %w".
rt::Result<std::shared_ptr<Logger>> NewLogger(const std::string& path, int64_t max_file_size,
                                              int max_rotated_files, LoggerOptions opts = {});

// Takes over standard error with the file at `stderr_path` (rotated first when it holds at least
// `stderr_max_size` bytes), then makes a NewLogger on `log_path` the process-wide logger.
// Failures: "setup stderr: %w", "new logger: %w".
rt::Error Setup(const std::string& log_path, int64_t log_max_size, int log_max_rotated,
                const std::string& stderr_path, int64_t stderr_max_size, int stderr_max_rotated,
                LoggerOptions opts = {});

// The process-wide logger, or nullptr before Setup.
std::shared_ptr<Logger> ProcessLogger();
// Replaces the process-wide logger (tests point it at a temporary file; nullptr removes it).
void SetProcessLogger(std::shared_ptr<Logger> logger);

// Waits for every live logger's entry in progress, stops their rotations and flushes stdio; what
// the exit flush runs.
void FlushAll();

namespace detail {
// Writes through the process-wide logger, or without one as a line on standard error.
void LogProcess(Level level, std::string_view msg);
bool ProcessEnabled(Level level);
}  // namespace detail

template <typename... Args>
void Logger::Logf(Level level, rt::FormatString<Args...> format, const Args&... args) {
  if (!Enabled(level)) return;
  Log(level, rt::Sprintf(format, args...));
}

// The process-wide logger's entries. Before Setup the lines go to standard error.
template <typename... Args>
void Errorf(rt::FormatString<Args...> format, const Args&... args) {
  detail::LogProcess(Level::Error, rt::Sprintf(format, args...));
}
template <typename... Args>
void Infof(rt::FormatString<Args...> format, const Args&... args) {
  detail::LogProcess(Level::Info, rt::Sprintf(format, args...));
}
template <typename... Args>
void Debugf(rt::FormatString<Args...> format, const Args&... args) {
  if (!detail::ProcessEnabled(Level::Debug)) return;
  detail::LogProcess(Level::Debug, rt::Sprintf(format, args...));
}

}  // namespace logging
