#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "pkg/common/cron/cron.h"
#include "pkg/rt/task.h"

namespace cron {

namespace {

// One scheduled entry, owned by the loop task. Job tasks never see it: they get copies of the
// immutable parts they need.
struct Live {
  explicit Live(Entry en) : e(std::move(en)) {}
  Entry e;
  uint64_t serial = 0;  // tells a replaced entry from its replacement with the same id
  std::optional<rt::SysTime> next;
  bool executed_once = false;
  rt::Context ctx;
  rt::CancelFunc cancel;
};
using LivePtr = std::shared_ptr<Live>;

// The loop answers a caller's request once the change is in place and its timer armed; a
// once-only job's own removal needs no answer.
using Reply = std::optional<rt::Chan<rt::Empty>>;

struct AddReq {
  LivePtr live;
  Reply reply;
};

struct RemoveReq {
  int64_t id = 0;
  // A once-only job's own removal names its entry, so that it never removes the entry that
  // replaced it meanwhile; 0 removes whatever holds the id.
  uint64_t serial = 0;
  Reply reply;
};

struct RemoveAllReq {
  Reply reply;
};

// `byEntryJobScheduleTime`: entries without a next activation last, otherwise earliest first.
bool ByNext(const LivePtr& a, const LivePtr& b) {
  if (!a->next) return false;
  if (!b->next) return true;
  return *a->next < *b->next;
}

}  // namespace

const rt::Error& ErrNotStarted() {
  static const rt::Error e = rt::NewError("scheduler not started");
  return e;
}

const rt::Error& ErrStopped() {
  static const rt::Error e = rt::NewError("scheduler stopped");
  return e;
}

rt::Result<Entry> NewEntry(int64_t id, std::string_view expr, const Location& loc,
                           std::shared_ptr<Job> job, const EntryOptions& opts) {
  if (!job) return rt::Errorf("entry ID:[%d] has no job", id);
  auto schedule = Parse(rt::Sprintf("TZ=%s %s", loc.name(), expr));
  if (!schedule) return rt::Errorf("parse spec: %w", schedule.error());
  rt::Clock& clock = opts.clock != nullptr ? *opts.clock : rt::SystemClock();
  Entry e;
  e.id_ = id;
  e.job_ = std::move(job);
  e.loc_ = loc;
  e.execute_once_ = opts.execute_only_once;
  e.allowed_startup_delay_ =
      std::max<rt::Duration>(opts.allowed_startup_delay, std::chrono::seconds(1));
  e.schedule_ = std::move(*schedule);
  e.last_ = opts.last_schedule_time.value_or(clock.Now());
  return e;
}

struct Scheduler::Impl {
  explicit Impl(rt::Clock& c) : clock(c) { std::tie(ctx, cancel) = rt::WithCancel({}); }

  ~Impl() {
    cancel();
    loop.Wait();
    jobs.Wait();
  }

  // --- loop task -----------------------------------------------------------------------------

  void Run();
  void CatchUp(rt::SysTime now);
  void ScheduleJobs(rt::SysTime now);
  void StartIfRequired(Live& l, rt::SysTime at, rt::SysTime now);
  void StartJob(Live& l, rt::SysTime at, rt::SysTime now);
  void Add(LivePtr l, rt::SysTime now);
  void Remove(const RemoveReq& req);
  void RemoveAll();
  void Attach(Live& l) { std::tie(l.ctx, l.cancel) = rt::WithCancel(ctx); }

  // --- requests ------------------------------------------------------------------------------

  template <typename T>
  rt::Error Request(const rt::Chan<T>& ch, T value);

  void JobDone();

  rt::Clock& clock;
  rt::Context ctx;
  rt::CancelFunc cancel;
  rt::Chan<AddReq> add{0};
  rt::Chan<RemoveReq> remove{0};
  rt::Chan<RemoveAllReq> remove_all{0};
  std::vector<LivePtr> entries;  // the loop task's alone from Start on
  uint64_t next_serial = 1;      // loop task (and construction) only

  std::mutex mu;  // guards the members below
  bool started = false;
  bool stopped = false;
  int running = 0;                          // job tasks that have not ended
  std::optional<rt::Chan<rt::Empty>> idle;  // closed when `running` drops to 0 after a Stop

  rt::Tasks loop;
  rt::Tasks jobs;
};

Scheduler::Scheduler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Scheduler::~Scheduler() = default;

rt::Result<std::unique_ptr<Scheduler>> NewScheduler(SchedulerOptions opts) {
  auto impl =
      std::make_unique<Scheduler::Impl>(opts.clock != nullptr ? *opts.clock : rt::SystemClock());
  std::unordered_set<int64_t> seen;
  for (Entry& e : opts.initial_entries) {
    if (!seen.insert(e.id()).second) return rt::Errorf("entry ID:[%d] repeated", e.id());
    auto l = std::make_shared<Live>(std::move(e));
    l->serial = impl->next_serial++;
    impl->entries.push_back(std::move(l));
  }
  return std::unique_ptr<Scheduler>(new Scheduler(std::move(impl)));
}

void Scheduler::Start() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
  }
  impl_->loop.Go([impl = impl_.get()] { impl->Run(); });
}

rt::Error Scheduler::Stop(const rt::Context& ctx) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cancel();
  // Once the loop has ended no job starts any more, so the count only falls from here on.
  impl_->loop.Wait();
  rt::Chan<rt::Empty> idle;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->running == 0) return {};
    if (!impl_->idle) impl_->idle.emplace();
    idle = *impl_->idle;
  }
  rt::Error err;
  rt::Select()
      .Recv(idle, [](std::optional<rt::Empty>) {})
      .Done(ctx, [&] { err = ctx.Err(); })
      .Wait();
  return err;
}

template <typename T>
rt::Error Scheduler::Impl::Request(const rt::Chan<T>& ch, T value) {
  {
    std::lock_guard lk(mu);
    if (stopped) return ErrStopped();
    if (!started) return ErrNotStarted();
  }
  rt::Chan<rt::Empty> reply(1);
  value.reply = reply;
  bool taken = false;
  rt::Select().Send(ch, std::move(value), [&](bool ok) { taken = ok; }).Done(ctx, [] {}).Wait();
  if (!taken) return ErrStopped();
  // A request the loop has taken is always carried out; the answer only says when.
  rt::Select().Recv(reply, [](std::optional<rt::Empty>) {}).Done(ctx, [] {}).Wait();
  return {};
}

rt::Error Scheduler::AddEntry(Entry e) {
  return impl_->Request(impl_->add, AddReq{std::make_shared<Live>(std::move(e)), {}});
}

rt::Error Scheduler::RemoveEntry(int64_t id) {
  return impl_->Request(impl_->remove, RemoveReq{id, 0, {}});
}

rt::Error Scheduler::RemoveAllEntries() {
  return impl_->Request(impl_->remove_all, RemoveAllReq{});
}

void Scheduler::Impl::Run() {
  rt::SysTime now = clock.Now();
  CatchUp(now);
  rt::Timer timer;
  Reply reply;
  while (true) {
    timer.Stop();
    std::sort(entries.begin(), entries.end(), ByNext);
    // Without an armed timer this channel never delivers.
    rt::Chan<rt::SysTime> fire(1);
    if (!entries.empty() && entries.front()->next) {
      const rt::SysTime current = clock.Now();
      if (*entries.front()->next <= current) {
        // Already due (a request was handled as the timer fired): run it now, not on a timer.
        now = current;
        ScheduleJobs(now);
        continue;
      }
      fire = clock.After(*entries.front()->next - current, &timer);
    }
    if (reply) {
      reply->TrySend(rt::Empty{});
      reply.reset();
    }
    bool quit = false;
    rt::Select()
        .Recv(fire,
              [&](std::optional<rt::SysTime> t) {
                now = t.value_or(clock.Now());
                ScheduleJobs(now);
              })
        .Recv(add,
              [&](std::optional<AddReq> r) {
                timer.Stop();
                now = clock.Now();
                if (!r) return;
                reply = std::move(r->reply);
                Add(std::move(r->live), now);
              })
        .Recv(remove,
              [&](std::optional<RemoveReq> r) {
                timer.Stop();
                now = clock.Now();
                if (!r) return;
                reply = std::move(r->reply);
                Remove(*r);
              })
        .Recv(remove_all,
              [&](std::optional<RemoveAllReq> r) {
                timer.Stop();
                now = clock.Now();
                if (r) reply = std::move(r->reply);
                RemoveAll();
              })
        .Done(ctx, [&] { quit = true; })
        .Wait();
    if (quit) {
      // The entries' contexts end with the scheduler's.
      timer.Stop();
      return;
    }
  }
}

void Scheduler::Impl::CatchUp(rt::SysTime now) {
  for (const LivePtr& l : entries) {
    Attach(*l);
    const Schedule& s = l->e.schedule();
    const rt::SysTime from = std::max(now - l->e.allowed_startup_delay(), l->e.last());
    std::optional<rt::SysTime> due;
    std::optional<rt::SysTime> t = s.Next(from);
    while (t && *t < now) {
      due = t;
      t = s.Next(*t);
    }
    // One catch-up per entry, for its latest missed activation.
    if (due) StartIfRequired(*l, *due, now);
    l->next = t;
  }
}

void Scheduler::Impl::ScheduleJobs(rt::SysTime now) {
  for (const LivePtr& l : entries) {
    if (!l->next || *l->next > now) break;
    const Schedule& s = l->e.schedule();
    const rt::SysTime oldest = now - l->e.allowed_startup_delay();
    if (*l->next < oldest) {
      // Jump over activations that are too old to start, to the first one at or after `oldest`
      // in the entry's own series, so an "@every" entry keeps its phase after a late timer.
      l->next = s.NextNotBefore(*l->next, oldest);
    }
    std::optional<rt::SysTime> due;
    while (l->next && *l->next <= now) {
      due = l->next;
      l->next = s.Next(*l->next);
    }
    if (due) StartIfRequired(*l, *due, now);
  }
}

void Scheduler::Impl::StartIfRequired(Live& l, rt::SysTime at, rt::SysTime now) {
  if (l.e.execute_once() && l.executed_once) return;
  l.executed_once = true;
  StartJob(l, at, now);
}

void Scheduler::Impl::StartJob(Live& l, rt::SysTime at, rt::SysTime now) {
  {
    std::lock_guard lk(mu);
    ++running;
  }
  auto [job_ctx, job_cancel] = rt::WithCancel(l.ctx);
  jobs.Go([this, job = l.e.job(), id = l.e.id(), serial = l.serial, once = l.e.execute_once(),
           job_ctx = job_ctx, job_cancel = job_cancel, at, now] {
    job->Run(job_ctx, at, now);
    if (once) {
      // After Stop nobody takes the request; the entry goes with the scheduler.
      rt::Select().Send(remove, RemoveReq{id, serial, {}}, [](bool) {}).Done(ctx, [] {}).Wait();
    }
    job_cancel();
    JobDone();
  });
}

void Scheduler::Impl::JobDone() {
  std::lock_guard lk(mu);
  if (--running == 0 && idle) idle->Close();
}

void Scheduler::Impl::Add(LivePtr l, rt::SysTime now) {
  Remove(RemoveReq{l->e.id(), 0, {}});
  l->serial = next_serial++;
  Attach(*l);
  l->next = l->e.schedule().Next(now);
  entries.push_back(std::move(l));
}

void Scheduler::Impl::Remove(const RemoveReq& req) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const LivePtr& l) {
    return l->e.id() == req.id && (req.serial == 0 || l->serial == req.serial);
  });
  if (it == entries.end()) return;
  (*it)->cancel();
  *it = std::move(entries.back());
  entries.pop_back();
}

void Scheduler::Impl::RemoveAll() {
  for (const LivePtr& l : entries) l->cancel();
  entries.clear();
}

}  // namespace cron
