// The agent's job scheduler: runs jobs at the activation times of cron expressions (expression.h).
//
// Every entry carries an allowed start-up delay: how late after its activation time a job may
// still be started (at least one second). Activations missed while the agent was down are caught
// up when the scheduler starts, within that delay after the entry's last scheduled time; a timer
// that fires late starts what is still inside the delay and skips the rest. In both cases an
// entry gets at most one start per occasion, for its latest due activation, so a long downtime
// or a late wake-up never starts a burst of copies of one job.
//
// Each job runs on a task of its own under a context that ends when its entry is removed or
// replaced or the scheduler stops. A once-only entry is removed when its first job returns.
//
// One loop task owns the entries and the timer from Start on; AddEntry, RemoveEntry and
// RemoveAllEntries hand their request to it and return once it has been carried out (the entry
// list changed, removed entries' contexts cancelled and the timer armed anew). Before Start and
// after Stop they return an error at once instead of waiting.
//
// Clocks: the scheduler and new entries read time from an rt::Clock, so tests drive them with an
// rt::FakeClock.
//
// Thread-safety: every Scheduler operation may be called from any thread; Start and Stop once
// each. The destructor stops the scheduler and joins every task it started, jobs included (it
// waits for running jobs to return).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/common/cron/expression.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"

namespace cron {

class Job {
 public:
  virtual ~Job() = default;
  // `scheduleTime` is the activation served, `scheduledAtTime` when the scheduler started it;
  // show them in the entry's zone. A job's failure is its own business.
  virtual void Run(const rt::Context& ctx, rt::SysTime scheduleTime,
                   rt::SysTime scheduledAtTime) = 0;
};

struct EntryOptions {
  // Raised to one second when shorter.
  rt::Duration allowed_startup_delay = std::chrono::seconds(1);
  bool execute_only_once = false;
  // Missed activations after this time are caught up at start; unset means now.
  std::optional<rt::SysTime> last_schedule_time;
  // Source of "now"; nullptr means rt::SystemClock().
  rt::Clock* clock = nullptr;
};

// What NewEntry made: immutable, handed to a scheduler.
class Entry {
 public:
  int64_t id() const { return id_; }
  const Location& location() const { return loc_; }
  bool execute_once() const { return execute_once_; }
  rt::Duration allowed_startup_delay() const { return allowed_startup_delay_; }
  rt::SysTime last() const { return last_; }
  const std::shared_ptr<Job>& job() const { return job_; }
  const Schedule& schedule() const { return *schedule_; }

 private:
  friend rt::Result<Entry> NewEntry(int64_t id, std::string_view expr, const Location& loc,
                                    std::shared_ptr<Job> job, const EntryOptions& opts);
  Entry() = default;
  int64_t id_ = 0;
  std::shared_ptr<Job> job_;
  Location loc_;
  bool execute_once_ = false;
  rt::Duration allowed_startup_delay_{};
  std::shared_ptr<const Schedule> schedule_;
  rt::SysTime last_{};
};

// Parses "TZ=<zone name> <expression>" so that the expression runs on the zone's wall clock.
// Failures: "parse spec: %w"; a missing job: "entry ID:[%d] has no job".
rt::Result<Entry> NewEntry(int64_t id, std::string_view expr, const Location& loc,
                           std::shared_ptr<Job> job, const EntryOptions& opts = {});

// "Start was not called" / "scheduler stopped": what the requests give outside the loop's life.
const rt::Error& ErrNotStarted();
const rt::Error& ErrStopped();

struct SchedulerOptions {
  // At most one entry per id: "entry ID:[%d] repeated" names the first repeated one.
  std::vector<Entry> initial_entries;
  rt::Clock* clock = nullptr;  // nullptr means rt::SystemClock()
};

class Scheduler {
 public:
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Catches up the initial entries, then runs the loop. Once.
  void Start();
  // Ends the loop and every job's context, then waits until no job runs. Returns the given
  // context's error when it ends first (the jobs go on until they return; the destructor waits
  // for them).
  rt::Error Stop(const rt::Context& ctx);

  // An entry with the same id is replaced: its context is cancelled. An added entry gets no
  // catch-up.
  rt::Error AddEntry(Entry e);
  // An id that is not scheduled changes nothing.
  rt::Error RemoveEntry(int64_t id);
  rt::Error RemoveAllEntries();

  struct Impl;

 private:
  friend rt::Result<std::unique_ptr<Scheduler>> NewScheduler(SchedulerOptions opts);
  explicit Scheduler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

rt::Result<std::unique_ptr<Scheduler>> NewScheduler(SchedulerOptions opts);

}  // namespace cron
