/*
 * Turns a level and a message into one timestamped line and hands it to a rotating writer while
 * holding that logger's lock. Free functions reach the same path through an atomically swapped
 * process-wide logger, or write to descriptor 2 when there is none. Live loggers are listed in a
 * registry so that one exit hook can wait for their entries and stop their rotations. Locks are
 * taken registry first, then logger; the opposite order could deadlock with the exit flush.
 */
#include "pkg/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

#include "pkg/log/internal.h"
#include "pkg/log/rotating_file.h"
#include "pkg/rt/process.h"

namespace logging {
namespace detail {

namespace {
// No default label, so compilers can warn when an enumerator is added; a value cast from outside
// the enum falls through to the last return.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return text::kUnknownLevel;
}

void ReportToStderr(std::string_view line) { WriteAll(STDERR_FILENO, line); }
}  // namespace

std::string FormatLine(Level level, rt::SysTime t, std::string_view msg) {
  using namespace std::chrono;
  // Truncated, not rounded, to microseconds; floor keeps the fraction positive before 1970.
  const auto us = floor<microseconds>(t.time_since_epoch());
  // Floor again, so the time of day is never negative: -1 us falls on day -1 at 23:59:59.999999.
  const auto day = floor<days>(us);
  const year_month_day ymd{sys_days(day)};
  const hh_mm_ss<microseconds> tod{us - day};

  std::string when = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", int(ymd.year()),
                                 unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                                 tod.minutes().count(), tod.seconds().count());
  // A zero fraction is skipped, else erasing all six zeros would leave a lone dot. 123400 us
  // becomes "123400", then "1234".
  if (auto frac = tod.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:06d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    when += "." + digits;
  }
  std::string name(LevelName(level));
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return rt::Sprintf(text::kLine, fmt::format("{:<7}", name), when, msg);
}

}  // namespace detail

namespace {

// Live loggers, for the exit flush.
struct Registry {
  std::mutex mu;
  std::vector<Logger*> loggers;
};
Registry& TheRegistry() {
  static auto* r = new Registry;  // never destroyed: loggers may outlive static destruction
  return *r;
}

// Loading yields an owning pointer, so a logger replaced during a call lives until that call ends.
std::atomic<std::shared_ptr<Logger>>& ProcessSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<Logger>>;
  return *slot;
}

}  // namespace

Logger::Logger(std::unique_ptr<RotatingFileWriter> out, LoggerOptions opts)
    : clock_(opts.clock != nullptr ? opts.clock : &rt::SystemClock()),
      report_failure_(opts.report_failure ? std::move(opts.report_failure)
                                          : detail::ReportToStderr),
      out_(std::move(out)) {
  static std::once_flag once;
  // One hook serves every logger, as FlushAll walks the registry when it runs.
  std::call_once(once, [] { rt::OnExit(FlushAll); });
  auto& reg = TheRegistry();
  std::lock_guard lk(reg.mu);
  // Registered last, when out_ is already set, since FlushAll may use the logger from here on.
  reg.loggers.push_back(this);
}

Logger::~Logger() {
  auto& reg = TheRegistry();
  // Waits for a running FlushAll, which therefore never sees a logger whose members are gone.
  std::lock_guard lk(reg.mu);
  std::erase(reg.loggers, this);
}

void Logger::Log(Level level, std::string_view msg) {
  if (!Enabled(level)) return;
  std::lock_guard lk(mu_);
  // The time is read under the lock so that lines in the file are in time order.
  std::string line = detail::FormatLine(level, clock_->Now(), msg);
  // The callback runs with mu_ held, so it must not log through this same logger.
  if (auto n = out_->Write(line); !n) {
    report_failure_(rt::Sprintf(detail::text::kWriteFailed, n.error()));
  }
}

void FlushAll() {
  {
    auto& reg = TheRegistry();
    std::lock_guard lk(reg.mu);
    for (Logger* l : reg.loggers) {
      std::lock_guard wait(l->mu_);  // the entry (or rotation) in progress completes
      l->out_->StopRotating();
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

rt::Result<std::shared_ptr<Logger>> NewLogger(const std::string& path, int64_t max_file_size,
                                              int max_rotated_files, LoggerOptions opts) {
  auto out = NewRotatingFileWriter(path, max_file_size, max_rotated_files);
  if (!out) return rt::Errorf(detail::text::kNewRotatingFile, out.error());
  return std::make_shared<Logger>(std::move(*out), std::move(opts));
}

rt::Error Setup(const std::string& log_path, int64_t log_max_size, int log_max_rotated,
                const std::string& stderr_path, int64_t stderr_max_size, int stderr_max_rotated,
                LoggerOptions opts) {
  // Standard error moves first, so later write failures are reported into its file. If the logger
  // then fails, the redirection stays and the process logger is unchanged.
  if (rt::Error err =
          detail::SetupStderr(stderr_path, stderr_max_size, stderr_max_rotated, STDERR_FILENO)) {
    return rt::Errorf(detail::text::kSetupStderr, err);
  }
  auto logger = NewLogger(log_path, log_max_size, log_max_rotated, std::move(opts));
  if (!logger) return rt::Errorf(detail::text::kNewLogger, logger.error());
  SetProcessLogger(std::move(*logger));
  return {};
}

std::shared_ptr<Logger> ProcessLogger() { return ProcessSlot().load(); }

void SetProcessLogger(std::shared_ptr<Logger> logger) { ProcessSlot().store(std::move(logger)); }

namespace detail {

bool ProcessEnabled(Level level) {
  // Every logger of this package, and the fallback below, log at info level.
  return static_cast<int>(level) <= static_cast<int>(Level::Info);
}

void LogProcess(Level level, std::string_view msg) {
  if (auto l = ProcessLogger()) {
    l->Log(level, msg);
    return;
  }
  // Needed just for the fallback; Logger::Log checks the level itself.
  if (!ProcessEnabled(level)) return;
  WriteAll(STDERR_FILENO, FormatLine(level, rt::SystemClock().Now(), msg));
}

}  // namespace detail
}  // namespace logging
