// A bound on the log lines that others can cause: clients of a loopback server, datagrams that
// anyone on the path can forge. Without one, a flood of bad input writes a line each, stalls the
// threads that write them (the log holds one lock and compresses on rotation in the writer) and
// rotates the log's history away. Up to `burst` lines at once, then one more per `interval`; lines
// over the budget are dropped and counted, and the count is handed to the next line let through,
// which reports it first.
//
// An interval of zero lets `burst` lines through in all.
//
// Time is passed in, from any clock the caller injects (a steady clock, or the wall clock of a
// caller whose periods all run on it): only differences count. A clock that steps back by more
// than the budget's span starts the budget afresh instead of muting it for the step.
//
// Thread-safety: any thread. `Take` takes no lock and allocates nothing, so a thread on a packet
// path may ask it for every bad packet; a line over the budget costs two atomic operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace rt {

class LogBudget {
 public:
  LogBudget(int burst, std::chrono::nanoseconds interval);

  // Whether a line may be written at `now`; when it may, the count of lines dropped since the
  // last one let through is returned in `dropped` (and forgotten).
  bool Take(std::chrono::nanoseconds now, uint64_t* dropped);
  template <typename C, typename D>
  bool Take(std::chrono::time_point<C, D> now, uint64_t* dropped) {
    return Take(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()),
                dropped);
  }

 private:
  const int64_t interval_;  // nanoseconds
  const int64_t span_;      // nanoseconds: (burst - 1) intervals
  // The time at which the budget would be whole again if no line came (a generic cell rate
  // algorithm: a line is let through while this lies at most `span_` ahead of now).
  std::atomic<int64_t> full_at_;
  const int burst_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> taken_{0};  // with no interval: the lines let through
};

}  // namespace rt
