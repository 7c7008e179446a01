/*
 * Keeps each schedule entry in step across the cron scheduler, the stored record and an index from
 * file IDs to entries. Start loads the record, drops what cannot be used and opens the gate that
 * the other public operations, except Stop, wait at. Those then take mu_ and work on the whole
 * stored map, read and written as one. Stop takes only stateMu_, so it need not wait for an
 * operation that holds mu_; where both locks are needed, mu_ comes first.
 */
#include "pkg/schedule/manager.h"

#include <algorithm>

#include "pkg/common/utils/helpers.h"
#include "pkg/log/log.h"
#include "pkg/schedule/entry.h"

namespace schedule {

const rt::Error& ErrManagerStopped() {
  static const rt::Error e = rt::NewError("schedule manager stopped");
  return e;
}

std::string ToString(const StoredEntry& e, const cron::Location& loc) {
  return rt::Sprintf(
      "ScheduleEntry:[%s] LastScheduleTime:[%s]",
      agent::ToString(static_cast<const agent::ScheduleEntry&>(e)),
      cron::FormatRFC3339(rt::SysTime(std::chrono::nanoseconds(e.LastScheduleTime)), loc));
}

// An entry whose job type has no matching job filled in, or is of another type, yields no IDs and
// so never enters the file index.
std::vector<int64_t> FileIDs(const agent::ScheduleEntry& rec) {
  std::vector<int64_t> ids;
  switch (rec.JobType) {
    case agent::ScheduleType::SCHEDULE_TYPE_FILE_EXEC:
      if (rec.ScriptJob) ids.push_back(rec.ScriptJob->FileExecData.FileMetadata.ID);
      break;
    case agent::ScheduleType::SCHEDULE_TYPE_YARA_SCAN:
      if (rec.YaraJob) {
        for (const auto& [key, meta] : rec.YaraJob->YaraData.RuleFilesMeta) ids.push_back(meta.ID);
      }
      break;
    default:
      break;
  }
  return ids;
}

void ApplyFileMetadata(agent::ScheduleEntry& rec, const agent::FileMetadata& meta) {
  switch (rec.JobType) {
    case agent::ScheduleType::SCHEDULE_TYPE_FILE_EXEC:
      if (rec.ScriptJob) rec.ScriptJob->FileExecData.FileMetadata = meta;
      break;
    case agent::ScheduleType::SCHEDULE_TYPE_YARA_SCAN:
      // Stored under the metadata's own ID, so new metadata for rule 5 replaces the rule kept
      // under key 5.
      if (rec.YaraJob) rec.YaraJob->YaraData.RuleFilesMeta[meta.ID] = meta;
      break;
    default:
      break;
  }
}

std::vector<int64_t> Entry::FileIDs() const {
  std::lock_guard lk(dataMu_);
  return schedule::FileIDs(rec_);
}

void Entry::ApplyFileMetadata(const agent::FileMetadata& meta) {
  std::lock_guard lk(dataMu_);
  schedule::ApplyFileMetadata(rec_, meta);
}

Manager::Manager(ManagerOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock != nullptr ? *opts_.clock : rt::SystemClock()) {}

Manager::~Manager() {
  Stop({});
  // Joins the loop and every job before the state the jobs use goes.
  std::lock_guard lk(stateMu_);
  scheduler_.reset();
}

// Must be called before mu_ is taken: Start needs mu_ to get as far as closing started_, so
// waiting with the lock held would block both.
rt::Error Manager::waitStarted(const rt::Context& ctx) const {
  rt::Error err;
  rt::Select()
      .Recv(started_, [](std::optional<rt::Empty>) {})
      .Recv(stopped_, [&](std::optional<rt::Empty>) { err = ErrManagerStopped(); })
      .Done(ctx, [&] { err = ctx.Err(); })
      .Wait();
  // With both channels closed the select may take the started_ branch; this check makes stopped
  // win.
  if (!err && stopped_.Closed()) err = ErrManagerStopped();
  return err;
}

// An unreadable record counts as an empty schedule: it is logged and deleted, and the caller goes
// on with no entries. The callers hold mu_ from this read to their write, so that no other change
// is lost in between.
std::map<int64_t, jsonx::Json> Manager::getData(const rt::Context& ctx) {
  auto data = opts_.data_store->GetScheduleData(ctx);
  if (!data) {
    logging::Errorf("Schedule Data Load Error:[%s] Resetting schedule data.", data.error());
    if (auto err = opts_.data_store->DeleteScheduleData(ctx)) {
      logging::Errorf("Schedule Data Delete Error:[%s]", err);
    }
    return {};
  }
  return std::move(data->Entries);
}

rt::Error Manager::setData(const rt::Context& ctx, std::map<int64_t, jsonx::Json> entries) {
  Data d;
  d.Entries = std::move(entries);
  if (auto err = opts_.data_store->SetScheduleData(ctx, std::move(d))) {
    return rt::Errorf("store schedule data: %w", err);
  }
  return {};
}

rt::Error Manager::removeDataEntry(const rt::Context& ctx, int64_t id) {
  auto entries = getData(ctx);
  entries.erase(id);
  return setData(ctx, std::move(entries));
}

rt::Result<cron::Entry> Manager::toCronEntry(const std::shared_ptr<Entry>& e) {
  const StoredEntry rec = e->Snapshot();
  auto loc = cron::LoadLocation(rec.Location);
  if (!loc) return rt::Errorf("load location: %w", loc.error());
  // The entry gets the loaded zone before the cron entry that will run it is built.
  e->SetLocation(*loc);
  cron::EntryOptions o;
  o.allowed_startup_delay = rec.AllowedStartupDelay;
  o.execute_only_once = !rec.Repeating;
  o.last_schedule_time = rt::SysTime(std::chrono::nanoseconds(rec.LastScheduleTime));
  o.clock = &clock_;
  auto ce = cron::NewEntry(rec.ID, rec.Spec, *loc, e, o);
  if (!ce) return rt::Errorf("new cron entry: %w", ce.error());
  return std::move(*ce);
}

void Manager::addEntryToFileIDMap(const std::shared_ptr<Entry>& e) {
  // An entry is listed once per file: a scan with rules 5 and 6 stands under both.
  for (int64_t id : e->FileIDs()) fileIDToEntriesMap_[id].push_back(e);
}

// Walks every list, because the files an entry used cannot be told from its ID alone. Lists left
// empty are erased too.
void Manager::removeFromFileIDMap(int64_t entry_id) {
  for (auto it = fileIDToEntriesMap_.begin(); it != fileIDToEntriesMap_.end();) {
    std::erase_if(it->second, [&](const std::shared_ptr<Entry>& e) { return e->id() == entry_id; });
    it = it->second.empty() ? fileIDToEntriesMap_.erase(it) : std::next(it);
  }
}

rt::Error Manager::Start() {
  std::lock_guard lk(mu_);
  const rt::Context root;
  auto stored = getData(root);
  std::vector<cron::Entry> scheduled;
  bool dropped = false;
  for (auto it = stored.begin(); it != stored.end();) {
    const int64_t key = it->first;
    rt::Error err;
    std::string zone;
    StoredEntry parsed;
    // On a decode failure the zone stays empty in the log line below, since no field of the record
    // can be relied on.
    if (auto derr = jsonx::FromJson(it->second, parsed)) {
      err = derr;
    } else if (parsed.ID != key) {
      // Two records claiming one ID would fail the whole scheduler.
      err = rt::Errorf("entry ID:[%d] stored under ID:[%d]", parsed.ID, key);
    } else {
      zone = parsed.Location;
      auto e = std::make_shared<Entry>(parsed, this);
      auto ce = toCronEntry(e);
      if (ce) {
        addEntryToFileIDMap(e);
        scheduled.push_back(std::move(*ce));
      } else {
        err = ce.error();
      }
    }
    if (err) {
      logging::Errorf("Schedule Entry:[%d:%s] Load Error:[%s]", key, zone, err);
      it = stored.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) {
    // A failed write is only logged: the good entries still get scheduled, and the next Start
    // drops the bad ones again.
    if (auto err = setData(root, stored)) logging::Errorf("Schedule Data Set Error:[%s]", err);
  }

  cron::SchedulerOptions so;
  so.initial_entries = std::move(scheduled);
  so.clock = &clock_;
  auto s = cron::NewScheduler(std::move(so));
  if (!s) return rt::Errorf("new scheduler: %w", s.error());

  // Held from the check to the end of the start, so a concurrent Stop either closes stopped_ first
  // and Start refuses, or finds the scheduler and stops it.
  std::lock_guard st(stateMu_);
  if (stopped_.Closed()) return rt::Errorf("scheduler start: %w", ErrManagerStopped());
  if (scheduler_) return rt::Errorf("scheduler start: already started");
  scheduler_ = std::move(*s);
  scheduler_->Start();
  // Closed only after scheduler_ is set, so whoever passes waitStarted through this channel can
  // use the scheduler. It stays closed, which lets later callers straight through.
  started_.Close();
  return {};
}

rt::Error Manager::Stop(const rt::Context& ctx) {
  cron::Scheduler* s = nullptr;
  {
    std::lock_guard st(stateMu_);
    // Closed even when there is no scheduler yet: waiting callers then get ErrManagerStopped, and
    // a later Start is refused.
    stopped_.Close();
    s = scheduler_.get();
  }
  // The scheduler lives until the destructor, so it outlives this call.
  return s != nullptr ? s->Stop(ctx) : rt::Error();
}

rt::Error Manager::Reset(const rt::Context& ctx) {
  if (auto err = waitStarted(ctx)) return err;
  std::lock_guard lk(mu_);
  if (stopped_.Closed()) return ErrManagerStopped();
  // The scheduler is emptied first, so no entry stays scheduled once its record has been deleted.
  if (auto err = scheduler_->RemoveAllEntries()) return rt::Errorf("remove all entries: %w", err);
  fileIDToEntriesMap_.clear();
  if (auto err = opts_.data_store->DeleteScheduleData(ctx)) {
    return rt::Errorf("delete schedule data: %w", err);
  }
  return {};
}

rt::Error Manager::AddScheduleEntry(const rt::Context& ctx, const agent::ScheduleEntry& entry) {
  StoredEntry rec;
  // Copies only the base part; AddEntry fills in LastScheduleTime.
  static_cast<agent::ScheduleEntry&>(rec) = entry;
  return AddEntry(ctx, rec);
}

rt::Error Manager::AddEntry(const rt::Context& ctx, const StoredEntry& entry) {
  if (auto err = waitStarted(ctx)) return err;
  std::lock_guard lk(mu_);
  if (stopped_.Closed()) return ErrManagerStopped();
  StoredEntry rec = entry;
  // Replaces whatever the caller passed: an entry added at 10:00:20 has that as its last schedule
  // time.
  rec.LastScheduleTime = utils::UnixNano(clock_.Now());
  auto e = std::make_shared<Entry>(rec, this);
  auto ce = toCronEntry(e);
  if (!ce) return rt::Errorf("create cron entry: %w", ce.error());
  // Nothing is indexed or stored until the scheduler has taken the entry, so a bad zone or spec
  // leaves the index and the record as they were.
  if (auto err = scheduler_->AddEntry(std::move(*ce))) return rt::Errorf("add cron entry: %w", err);
  // The replaced entry (if any) no longer receives metadata updates.
  removeFromFileIDMap(rec.ID);
  addEntryToFileIDMap(e);

  auto entries = getData(ctx);
  entries[rec.ID] = jsonx::ToJson(rec);
  return setData(ctx, std::move(entries));
}

rt::Error Manager::RemoveScheduleEntry(const rt::Context& ctx, int64_t id) {
  return RemoveEntry(ctx, id);
}

rt::Error Manager::RemoveEntry(const rt::Context& ctx, int64_t id) {
  if (auto err = waitStarted(ctx)) return err;
  std::lock_guard lk(mu_);
  if (stopped_.Closed()) return ErrManagerStopped();
  if (auto err = scheduler_->RemoveEntry(id)) return rt::Errorf("remove cron entry: %w", err);
  removeFromFileIDMap(id);
  if (auto err = removeDataEntry(ctx, id)) return rt::Errorf("remove data entry: %w", err);
  return {};
}

rt::Result<std::map<int64_t, int64_t>> Manager::GetScheduleVersions(const rt::Context& ctx) {
  if (auto err = waitStarted(ctx)) return err;
  std::lock_guard lk(mu_);
  std::map<int64_t, int64_t> out;
  // Reads with a fresh context, because a read that failed through a cancelled ctx would make
  // getData delete the schedule.
  for (const auto& [id, json] : getData(rt::Context())) {
    StoredEntry rec;
    if (jsonx::FromJson(json, rec)) continue;  // Start dropped what does not read
    out[id] = rec.Version;
  }
  return out;
}

rt::Error Manager::UpdateFileMetadata(const rt::Context& ctx, const agent::FileMetadata& meta) {
  if (auto err = waitStarted(ctx)) return err;
  std::lock_guard lk(mu_);
  if (stopped_.Closed()) return ErrManagerStopped();
  auto it = fileIDToEntriesMap_.find(meta.ID);
  // A file that no entry uses is not an error, and the store is left alone.
  if (it == fileIDToEntriesMap_.end() || it->second.empty()) return {};
  auto entries = getData(ctx);
  for (const auto& e : it->second) {
    // Runs already under way keep the snapshot they took.
    e->ApplyFileMetadata(meta);
    auto stored = entries.find(e->id());
    // An entry without a stored record still has its new metadata in memory.
    if (stored == entries.end()) continue;
    StoredEntry rec;
    if (jsonx::FromJson(stored->second, rec)) continue;
    ApplyFileMetadata(rec, meta);
    stored->second = jsonx::ToJson(rec);
  }
  return setData(ctx, std::move(entries));
}

rt::Error Manager::updateEntryLastScheduleTime(const rt::Context& ctx, int64_t id, rt::SysTime t) {
  std::lock_guard lk(mu_);
  auto entries = getData(ctx);
  auto it = entries.find(id);
  // The entry may have been removed in the meantime; its record must not come back.
  if (it == entries.end()) return {};
  StoredEntry rec;
  if (auto err = jsonx::FromJson(it->second, rec)) return rt::Errorf("read entry: %w", err);
  const int64_t nanos = utils::UnixNano(t);
  // The stored time only moves forward: with 200 stored, a late call with 100 keeps 200.
  if (rec.LastScheduleTime < nanos) {
    rec.LastScheduleTime = nanos;
    it->second = jsonx::ToJson(rec);
  }
  return setData(ctx, std::move(entries));
}

// For callers that do not hold mu_; RemoveEntry already does and calls removeDataEntry directly.
rt::Error Manager::removeDataEntrySafe(const rt::Context& ctx, int64_t id) {
  std::lock_guard lk(mu_);
  return removeDataEntry(ctx, id);
}

}  // namespace schedule
