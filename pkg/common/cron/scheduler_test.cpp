/*
 * Runs the scheduler on a fake clock, so that scheduled time moves only when a test advances it.
 * The usual cycle is to wait until the loop has armed its timer, advance the clock, and read the
 * run that a RecordingJob reports on a channel. The wait matters: were the clock moved between the
 * loop's reading of it and the arming, the timer would count from the later time. Stop then waits
 * for the jobs to end, after which Drain shows whether there were more runs than expected.
 */
#include <date/date.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/common/cron/cron.h"
#include "pkg/rt/fake_clock.h"
#include "pkg/rt/task.h"
#include "tests/support/eventually.h"

namespace cron {
namespace {

using namespace std::chrono_literals;

// Real-time bound for waiting on the scheduler's tasks; never a scheduled period.
constexpr auto kWait = 10s;

rt::SysTime Utc(int h, int m, int s) {
  const date::sys_days day = date::year(2024) / 5 / 1;
  return rt::SysTime(day.time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(m) +
                     std::chrono::seconds(s));
}

// `at` and `started` are the values the scheduler passed to Run, not readings taken by the job.
// The context is kept so that a test can see it end while the run is held or after it.
struct Call {
  int64_t job = 0;
  rt::SysTime at;
  rt::SysTime started;
  rt::Context ctx;
};

// Reports every run on a channel; holds the run until `release` is closed when `hold` is set.
class RecordingJob final : public Job {
 public:
  RecordingJob(int64_t tag, rt::Chan<Call> calls, bool hold = false)
      : tag_(tag), calls_(std::move(calls)), hold_(hold) {}
  void Run(const rt::Context& ctx, rt::SysTime at, rt::SysTime started) override {
    // Reported before the hold, so a test can tell that the run has begun while it is still in
    // progress.
    calls_.TrySend(Call{tag_, at, started, ctx});
    // The hold does not watch the context, so cancelling leaves the run in place. A test must
    // close `release`, or the scheduler's destructor, which waits for job tasks, would not return.
    if (hold_) release.Recv();
  }
  rt::Chan<rt::Empty> release;

 private:
  int64_t tag_;
  rt::Chan<Call> calls_;
  bool hold_;
};

// The result stays empty when nothing arrives within kWait, so callers assert on it before
// reading.
std::optional<Call> Next(const rt::Chan<Call>& calls) {
  std::optional<Call> out;
  rt::Select().Recv(calls, [&](std::optional<Call> c) { out = c; }).After(kWait, [] {}).Wait();
  return out;
}

bool EndsSoon(const rt::Context& ctx) { return ctx.WaitFor(kWait); }

// A clock whose timers fire late by a fixed amount, as after a suspended machine: every timer,
// or only the first `late_timers`.
class LateClock final : public rt::Clock {
 public:
  LateClock(rt::FakeClock& base, rt::Duration late, int late_timers = -1)
      : base_(base), late_(late), left_(late_timers) {}
  // The time itself is not shifted: when a late timer fires, the loop reads how late it really is.
  rt::SysTime Now() const override { return base_.Now(); }
  rt::Timer AfterFunc(rt::Duration d, std::function<void()> fn) override {
    int left = left_.load();
    // Takes one late timer from the budget; a failed exchange reloads `left` and tries again. With
    // a budget of 1 the first call keeps its local 1 and is late, and the second reads 0 and is on
    // time. A negative budget skips the loop and never becomes 0, so the timers stay late.
    while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
    }
    return base_.AfterFunc(left == 0 ? d : d + late_, std::move(fn));
  }

 private:
  rt::FakeClock& base_;
  rt::Duration late_;
  std::atomic<int> left_;
};

// Without a last_schedule_time in `opts` the entry counts from the clock given there. Tests that
// start the entry set one or the other, as the system clock's present would put its catch-up
// outside fake time. EXPECT is used because ASSERT needs a function that returns void.
Entry MustEntry(int64_t id, const char* expr, std::shared_ptr<Job> job, EntryOptions opts) {
  auto e = NewEntry(id, expr, Location(), std::move(job), opts);
  EXPECT_TRUE(e) << e.error().text();
  return *e;
}

// The scheduler keeps a reference to the clock, so the tests declare the clock first and it is
// destroyed last.
std::unique_ptr<Scheduler> MustScheduler(std::vector<Entry> entries, rt::Clock& clock) {
  SchedulerOptions so;
  so.initial_entries = std::move(entries);
  so.clock = &clock;
  auto s = NewScheduler(std::move(so));
  EXPECT_TRUE(s) << s.error().text();
  return std::move(*s);
}

// Drains what the jobs reported once every job has ended.
std::vector<Call> Drain(const rt::Chan<Call>& calls) {
  // Takes what is already in the channel and does not wait. Before a Stop has returned without an
  // error, a run that has yet to report could be missed.
  std::vector<Call> out;
  while (auto c = calls.TryRecv()) out.push_back(*c);
  return out;
}

// Catch-up searches from the later of `last` and now less the delay. With now 12:00:20 and a delay
// of 65 s, "@every 10s" starts from 11:59:15 and passes 11:59:25 up to 12:00:15, of which the last
// is run. With a delay of 10 s the search starts at 12:00:10, past the activation at 12:00:00, and
// finds nothing. A `last` of exactly 12:00:00 finds nothing either, since Next is strict.
TEST(CronScheduler, CatchUpAtStart) {
  const rt::SysTime now = Utc(12, 0, 20);
  struct Case {
    const char* name;
    const char* expr;
    rt::Duration last_ago;
    rt::Duration delay;
    bool once;
    std::vector<rt::SysTime> want;  // activations served
  };
  const Case cases[] = {
      {"the activation since last, inside the delay",
       "* * * * *",
       30s,
       60s,
       false,
       {Utc(12, 0, 0)}},
      {"only the delay counts after a long downtime",
       "* * * * *",
       10min,
       60s,
       false,
       {Utc(12, 0, 0)}},
      {"an activation older than the delay is skipped", "* * * * *", 10min, 10s, false, {}},
      {"an activation at last is not repeated", "* * * * *", 20s, 60s, false, {}},
      // Activations at :15, :25 ... 12:00:15 are missed; 12:00:25 is the next regular one.
      {"many missed activations give one run, the latest",
       "@every 10s",
       10min,
       65s,
       false,
       {Utc(12, 0, 15)}},
      {"a once-only entry runs once", "@every 10s", 10min, 65s, true, {Utc(12, 0, 15)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::FakeClock clock(now);
    rt::Chan<Call> calls(100);
    EntryOptions o;
    o.allowed_startup_delay = c.delay;
    o.execute_only_once = c.once;
    o.last_schedule_time = now - c.last_ago;
    auto s =
        MustScheduler({MustEntry(1, c.expr, std::make_shared<RecordingJob>(1, calls), o)}, clock);
    s->Start();
    // Catch-up is over once the loop has armed its timer or the catch-up run has begun.
    std::vector<Call> got;
    if (c.want.empty()) {
      ASSERT_TRUE(clock.WaitForTimers(1));
    } else {
      auto first = Next(calls);
      ASSERT_TRUE(first);
      got.push_back(*first);
    }
    // Stop returns no error only when the count of running jobs is 0, so a second run would have
    // reported by now.
    ASSERT_FALSE(s->Stop({}));
    for (const Call& more : Drain(calls)) got.push_back(more);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].at, c.want[i]);
      EXPECT_EQ(got[i].started, now);
    }
  }
}

// Three entries share the loop's single timer, which is armed for the earliest. The third has no
// activation, is sorted behind the others and must not keep them from running. Each entry's `last`
// is the fake present, so there is nothing to catch up at the start.
TEST(CronScheduler, TimerRunsDueEntriesInOrder) {
  rt::FakeClock clock(Utc(12, 0, 20));
  rt::Chan<Call> calls(100);
  EntryOptions o;
  o.clock = &clock;
  auto s = MustScheduler({MustEntry(1, "*/2 * * * *", std::make_shared<RecordingJob>(1, calls), o),
                          MustEntry(2, "@every 45s", std::make_shared<RecordingJob>(2, calls), o),
                          MustEntry(3, "0 0 30 2 *", std::make_shared<RecordingJob>(3, calls), o)},
                         clock);
  s->Start();
  // 12:00:20 + 45 s, then 12:02:00 (the @every activations fall on whole seconds after start).
  const std::pair<int64_t, rt::SysTime> want[] = {
      {2, Utc(12, 1, 5)}, {2, Utc(12, 1, 50)}, {1, Utc(12, 2, 0)}, {2, Utc(12, 2, 35)}};
  for (const auto& [job, at] : want) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(at - clock.Now());
    auto c = Next(calls);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->job, job);
    EXPECT_EQ(c->at, at);
    EXPECT_EQ(c->started, at);
  }
  EXPECT_FALSE(s->Stop({}));
  EXPECT_TRUE(Drain(calls).empty());
}

// The timer for 12:01:00 fires at 12:01:05. With a delay of 1 s the oldest activation allowed is
// 12:01:04, so the entry jumps to 12:02:00 without a run; with 10 s the limit is 12:00:55 and
// 12:01:00 is still served.
TEST(CronScheduler, LateTimerStartsOnlyInsideTheDelay) {
  for (const auto& [delay, runs] : {std::pair{1s, false}, std::pair{10s, true}}) {
    SCOPED_TRACE(delay.count());
    rt::FakeClock base(Utc(12, 0, 20));
    LateClock clock(base, 5s);
    rt::Chan<Call> calls(100);
    EntryOptions o;
    o.allowed_startup_delay = delay;
    o.clock = &clock;
    auto s = MustScheduler({MustEntry(1, "* * * * *", std::make_shared<RecordingJob>(1, calls), o)},
                           clock);
    s->Start();
    ASSERT_TRUE(base.WaitForTimers(1));
    base.Advance(45s);  // the 12:01:00 timer fires at 12:01:05
    // The loop re-arms for 12:02:00 once it has dealt with the late one.
    ASSERT_TRUE(base.WaitForTimers(1));
    // A run is started before the loop arms its next timer, so with that timer seen, Stop waits
    // for the run and Drain finds it.
    EXPECT_FALSE(s->Stop({}));
    const std::vector<Call> got = Drain(calls);
    if (!runs) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at, Utc(12, 1, 0));
    EXPECT_EQ(got[0].started, Utc(12, 1, 5));
  }
}

// A timer too late for its activation skips it; the entry's next activation stays in its own
// series, so an "@every" entry keeps its phase (and with it what is still inside the delay).
TEST(CronScheduler, LateTimerKeepsTheEntrysPhase) {
  using namespace std::chrono;
  // For "@every 7s" the timer of 09:00:07 fires at 09:00:14.5. With 1 s of delay the limit is
  // 09:00:13.5, so 09:00:07 is dropped, 09:00:14 is run late and 09:00:21 comes next. For "@every
  // 90s", 09:03:00 is too old at 09:03:10, and the next run is 09:04:30, not 90 s after the
  // delivery.
  struct Case {
    const char* name;
    const char* expr;
    rt::SysTime due;  // the first activation after 09:00:00, whose timer fires late
    rt::Duration late;
    std::optional<rt::SysTime> caught;  // an activation still inside the 1 s delay, run late
    rt::SysTime want;                   // the activation that runs next, on time
  };
  const Case cases[] = {
      {"@every 1h, delivered 10:00:05.3", "@every 1h", Utc(10, 0, 0), 5300ms, {}, Utc(11, 0, 0)},
      {"@every 1h, delivered past the next one",
       "@every 1h",
       Utc(10, 0, 0),
       1h + 5s,
       {},
       Utc(12, 0, 0)},
      {"@every 90s, delivered 09:03:10", "@every 90s", Utc(9, 1, 30), 100s, {}, Utc(9, 4, 30)},
      {"@every 7s, delivered 09:00:14.5", "@every 7s", Utc(9, 0, 7), 7500ms, Utc(9, 0, 14),
       Utc(9, 0, 21)},
      {"five fields, delivered 10:00:05.3", "0 * * * *", Utc(10, 0, 0), 5300ms, {}, Utc(11, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::FakeClock base(Utc(9, 0, 0));
    // Only the first timer is late; the second has to be on time to show where the series stands.
    LateClock clock(base, c.late, 1);
    rt::Chan<Call> calls(100);
    EntryOptions o;
    o.clock = &clock;
    auto s =
        MustScheduler({MustEntry(1, c.expr, std::make_shared<RecordingJob>(1, calls), o)}, clock);
    s->Start();
    ASSERT_TRUE(base.WaitForTimers(1));
    base.Advance(c.due + c.late - base.Now());
    if (c.caught) {
      auto run = Next(calls);
      ASSERT_TRUE(run);
      EXPECT_EQ(run->at, *c.caught);
      EXPECT_EQ(run->started, c.due + c.late);
    }
    ASSERT_TRUE(base.WaitForTimers(1));
    EXPECT_FALSE(calls.TryRecv());
    // Had the series been restarted from the late delivery, an "@every" timer would stand later
    // than this instant and no run would arrive.
    base.Advance(c.want - base.Now());
    auto run = Next(calls);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->at, c.want);
    EXPECT_EQ(run->started, c.want);
    EXPECT_FALSE(s->Stop({}));
    EXPECT_TRUE(Drain(calls).empty());
  }
}

// The loop has already armed 12:00:40 when the job's task asks for the entry's removal. Until that
// request is handled, the executed_once mark is what keeps a second run from starting.
TEST(CronScheduler, OnceOnlyEntryRunsOnceAndLeaves) {
  rt::FakeClock clock(Utc(12, 0, 20));
  rt::Chan<Call> calls(100);
  EntryOptions once;
  once.execute_only_once = true;
  once.clock = &clock;
  auto s = MustScheduler(
      {MustEntry(1, "@every 10s", std::make_shared<RecordingJob>(1, calls), once)}, clock);
  s->Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  ASSERT_TRUE(Next(calls));
  // Its removal leaves the loop with nothing to arm a timer for.
  EXPECT_TRUE(testsupport::Eventually([&] { return clock.PendingTimers() == 0; }));
  // Six further activations of "@every 10s" would have come due in this minute.
  clock.Advance(60s);
  EXPECT_FALSE(s->Stop({}));
  EXPECT_TRUE(Drain(calls).empty());
}

// The held run spans the replacement. AddEntry removes the old holder of id 7 and gives the new
// entry a serial of its own; the old run's later request names the old serial, so it matches
// nothing.
TEST(CronScheduler, OnceOnlyRemovalSparesItsReplacement) {
  rt::FakeClock clock(Utc(12, 0, 20));
  rt::Chan<Call> calls(100);
  EntryOptions once;
  once.execute_only_once = true;
  once.clock = &clock;
  auto old_job = std::make_shared<RecordingJob>(1, calls, /*hold=*/true);
  auto s = MustScheduler({MustEntry(7, "@every 10s", old_job, once)}, clock);
  s->Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  auto first = Next(calls);
  ASSERT_TRUE(first);

  EntryOptions rep;
  rep.clock = &clock;
  ASSERT_FALSE(
      s->AddEntry(MustEntry(7, "@every 10s", std::make_shared<RecordingJob>(2, calls), rep)));
  EXPECT_TRUE(EndsSoon(first->ctx));  // replaced: the old run sees its context end
  old_job->release.Close();           // the old once-only run ends and asks for its removal

  // The replacement was added at 12:00:30 and counts from there, so it is due at 12:00:40.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  auto c = Next(calls);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->job, 2);
  EXPECT_FALSE(s->Stop({}));
}

TEST(CronScheduler, RemovalCancelsRunsAndUnknownIdsChangeNothing) {
  rt::FakeClock clock(Utc(12, 0, 20));
  rt::Chan<Call> calls(100);
  EntryOptions o;
  o.clock = &clock;
  auto held = std::make_shared<RecordingJob>(1, calls, /*hold=*/true);
  auto s = MustScheduler({MustEntry(1, "@every 10s", held, o),
                          MustEntry(2, "@every 10s", std::make_shared<RecordingJob>(2, calls), o)},
                         clock);
  s->Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  std::optional<Call> run1, run2;
  // Both entries are due at 12:00:30 but run in tasks of their own, so their reports may arrive in
  // either order.
  for (int i = 0; i < 2; ++i) {
    auto c = Next(calls);
    ASSERT_TRUE(c);
    (c->job == 1 ? run1 : run2) = c;
  }
  ASSERT_TRUE(run1 && run2);

  // An id that nobody holds is not an error: the loop finds no entry and answers as usual.
  ASSERT_FALSE(s->RemoveEntry(99));
  ASSERT_FALSE(s->RemoveEntry(1));
  EXPECT_TRUE(EndsSoon(run1->ctx));  // the removed entry's run is cancelled
  held->release.Close();

  // Entry 2 keeps running alone.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  auto c = Next(calls);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->job, 2);

  ASSERT_FALSE(s->RemoveAllEntries());
  EXPECT_TRUE(testsupport::Eventually([&] { return clock.PendingTimers() == 0; }));
  EXPECT_FALSE(s->Stop({}));
  EXPECT_TRUE(Drain(calls).empty());
}

TEST(CronScheduler, StopWithASlowJobReturnsTheContextsError) {
  rt::FakeClock clock(Utc(12, 0, 20));
  rt::Chan<Call> calls(100);
  EntryOptions o;
  o.clock = &clock;
  auto held = std::make_shared<RecordingJob>(1, calls, /*hold=*/true);
  auto s = MustScheduler({MustEntry(1, "@every 10s", held, o)}, clock);
  s->Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  auto run = Next(calls);
  ASSERT_TRUE(run);

  auto [ctx, cancel] = rt::WithCancel({});
  // Cancelled beforehand, so Stop still ends the loop but gives up at once on the held job, whose
  // count stays at 1.
  cancel();
  rt::Error err = s->Stop(ctx);
  EXPECT_TRUE(rt::Is(err, rt::ErrCanceled())) << err.text();
  EXPECT_TRUE(run->ctx.IsDone());  // the stop ended the job's context

  // Requests after the stop return at once.
  EXPECT_TRUE(rt::Is(s->RemoveEntry(1), ErrStopped()));
  EXPECT_TRUE(rt::Is(s->AddEntry(MustEntry(2, "* * * * *", held, o)), ErrStopped()));

  // The second Stop can succeed only after the held run has ended. If it is still counted, this
  // call waits on the channel that the first one left behind.
  held->release.Close();
  EXPECT_FALSE(s->Stop({}));
}

TEST(CronScheduler, ConstructionErrorsAndRequestsBeforeStart) {
  rt::FakeClock clock(Utc(12, 0, 20));
  rt::Chan<Call> calls(10);
  auto job = std::make_shared<RecordingJob>(1, calls);

  auto bad = NewEntry(1, "61 * * * *", Location(), job);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "parse spec: minute: 61 is out of range 0-59");
  auto berlin = LoadLocation("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // NewEntry puts the zone in front of the text, so even an "@every" schedule, whose activations
  // ignore zones, reports it.
  auto every = NewEntry(1, "@every 5m", *berlin, job);
  ASSERT_TRUE(every) << every.error().text();
  EXPECT_EQ(every->schedule().location().name(), "Europe/Berlin");
  EntryOptions tiny;
  tiny.allowed_startup_delay = 10ms;
  EXPECT_EQ(MustEntry(1, "* * * * *", job, tiny).allowed_startup_delay(), 1s);

  SchedulerOptions so;
  so.initial_entries = {MustEntry(4, "* * * * *", job, {}), MustEntry(5, "* * * * *", job, {}),
                        MustEntry(4, "@hourly", job, {})};
  auto dup = NewScheduler(std::move(so));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "entry ID:[4] repeated");

  auto s = MustScheduler({}, clock);
  EXPECT_TRUE(rt::Is(s->AddEntry(MustEntry(1, "* * * * *", job, {})), ErrNotStarted()));
  EXPECT_TRUE(rt::Is(s->RemoveAllEntries(), ErrNotStarted()));
  // With no loop and no jobs there is nothing to wait for, yet the stop is final: Start returns
  // early, and requests test `stopped` before `started`.
  EXPECT_FALSE(s->Stop({}));
  s->Start();  // after a stop: stays stopped
  EXPECT_TRUE(rt::Is(s->RemoveEntry(1), ErrStopped()));
}

// Requests from several tasks while timers fire and jobs end: run under ThreadSanitizer.
TEST(CronScheduler, ConcurrentRequestsWhileRunning) {
  rt::FakeClock clock(Utc(12, 0, 20));
  rt::Chan<Call> calls(1000);
  EntryOptions o;
  o.clock = &clock;
  auto s = MustScheduler(
      {MustEntry(100, "@every 1s", std::make_shared<RecordingJob>(100, calls), o)}, clock);
  s->Start();
  std::atomic<bool> done{false};
  rt::Tasks ticker;
  ticker.Go([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      clock.Advance(1s);
      std::this_thread::yield();
    }
  });
  {
    rt::Tasks requesters;
    for (int t = 0; t < 3; ++t) {
      requesters.Go([&, t] {
        for (int i = 0; i < 50; ++i) {
          EntryOptions eo;
          eo.clock = &clock;
          eo.execute_only_once = (i % 2) == 0;
          // Tasks 0, 1 and 2 use ids 0-4, 10-14 and 20-24, so they replace and remove only their
          // own entries and leave 100 alone. An id comes back every five rounds, alternating
          // between once-only and repeating, so a run's own removal can cross with a replacement.
          const int64_t id = t * 10 + i % 5;
          EXPECT_FALSE(s->AddEntry(
              MustEntry(id, "@every 1s", std::make_shared<RecordingJob>(id, calls), eo)));
          if (i % 7 == 0) {
            EXPECT_FALSE(s->RemoveEntry(id));
          }
        }
      });
    }
  }
  // The long-lived entry keeps running while the others come and go.
  auto c = Next(calls);
  ASSERT_TRUE(c);
  // The ticker must end before the scheduler is stopped and destroyed; the flag spares it the rest
  // of its 200 steps.
  done.store(true);
  ticker.Wait();
  EXPECT_FALSE(s->RemoveAllEntries());
  EXPECT_FALSE(s->Stop({}));
}

}  // namespace
}  // namespace cron
