// The schedule manager: keeps the device's schedule entries (script runs and YARA scans), stores
// them through the store's schedule record, feeds them to the cron scheduler and runs their jobs
// through the collaborators it is given (script executor, YARA scanner, result uploader).
//
// Nothing in the agent creates it yet: it is complete without a caller.
//
// Life: New -> Start (stored entries scheduled; entries that cannot be scheduled are dropped
// from the record) -> Stop. Operations called before Start wait for it (or for their context,
// or for Stop) before they take the manager's lock, so a waiting caller never holds up Start;
// after Stop every operation returns ErrManagerStopped at once.
//
// A job run (Entry::Run, run.cpp) records its activation in the stored entry before the job
// starts ("last_scheduled", which never moves back), removes a one-time entry from the record
// before its job starts, runs the script or the scan and uploads the result. A script's output
// file lies in a fresh private directory (mkdtemp, 0700) under a name made of the entry's ID and
// the script's safe base name; the directory and all in it are removed when the run ends, on
// every path. A scan's output file is removed after its upload when it is a regular file.
//
// Thread-safety: every operation may be called from any thread. Lock order: an entry's
// recording lock, then the manager's lock, then an entry's data lock (a leaf). The scheduler's
// loop takes none of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/agent/jobs.h"
#include "pkg/common/cron/cron.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"
#include "pkg/schedule/data.h"

namespace schedule {

// The stored form of one entry: the schedule entry's fields at its own level, then the time of
// its latest started activation (nanoseconds since 1970; at first the time it was added).
struct StoredEntry : agent::ScheduleEntry {
  int64_t LastScheduleTime = 0;
};

// "ScheduleEntry:[%s] LastScheduleTime:[%s]", the time in RFC 3339 in `loc`.
std::string ToString(const StoredEntry& e, const cron::Location& loc);

class ScriptExecutor {
 public:
  virtual ~ScriptExecutor() = default;
  // Runs the script of `data` and writes its output to data.OutputFilePath, a fresh path in a
  // private directory, created with agent::CreateOutputFile. The process gets a fixed argument
  // vector (the shell command's items, the script's path, then each script argument as one
  // argument of its own) and never a command line assembled from the controller's texts.
  // Fills `result` also on failure; an error means that nothing is uploaded.
  virtual rt::Error ExecuteFile(const rt::Context& ctx, const agent::FileExecuteData& data,
                                agent::ProcessExecContext& result) = 0;
};

using ResultUploader = agent::ResultUploader;

struct ManagerOptions {
  std::shared_ptr<DataStore> data_store;
  std::shared_ptr<ScriptExecutor> script_executor;
  std::shared_ptr<agent::YaraManager> yara_manager;
  std::shared_ptr<ResultUploader> result_uploader;
  rt::Clock* clock = nullptr;  // nullptr means rt::SystemClock()
  // Where the scripts' private output directories go; empty means $TMPDIR, else /tmp.
  std::string temp_dir;
};

// "schedule manager stopped"
const rt::Error& ErrManagerStopped();

class Entry;

class Manager {
 public:
  explicit Manager(ManagerOptions opts);
  // Stops the scheduler and waits for running jobs.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Schedules the stored entries. Once. Errors: "new scheduler: %w", "scheduler start: %w".
  rt::Error Start();
  // Stops the scheduler: its error is the context's when a job outlives it.
  rt::Error Stop(const rt::Context& ctx);

  // Unschedules every entry and deletes the stored record. Errors: the context's error;
  // "remove all entries: %w"; "delete schedule data: %w".
  rt::Error Reset(const rt::Context& ctx);
  // Schedules the entry and stores it, replacing an entry with its ID. Its last scheduled time
  // becomes now. Errors: the context's error; "create cron entry: %w" (nothing changed);
  // "add cron entry: %w"; "store schedule data: %w" (the entry stays scheduled).
  rt::Error AddScheduleEntry(const rt::Context& ctx, const agent::ScheduleEntry& entry);
  rt::Error AddEntry(const rt::Context& ctx, const StoredEntry& entry);
  // Unschedules the entry and deletes it from the record. Errors: the context's error;
  // "remove cron entry: %w"; "remove data entry: %w" around "store schedule data: %w".
  rt::Error RemoveScheduleEntry(const rt::Context& ctx, int64_t id);
  rt::Error RemoveEntry(const rt::Context& ctx, int64_t id);
  // Every stored entry's version, by entry ID.
  rt::Result<std::map<int64_t, int64_t>> GetScheduleVersions(const rt::Context& ctx);
  // Puts the file's new metadata (by its ID) into every entry that uses it, scheduled and
  // stored, with one store write; no write when no entry uses it. Errors: the context's error;
  // "store schedule data: %w".
  rt::Error UpdateFileMetadata(const rt::Context& ctx, const agent::FileMetadata& meta);

 private:
  friend class Entry;

  // For the job runs.
  rt::Error updateEntryLastScheduleTime(const rt::Context& ctx, int64_t id, rt::SysTime t);
  rt::Error removeDataEntrySafe(const rt::Context& ctx, int64_t id);

  rt::Error waitStarted(const rt::Context& ctx) const;
  std::map<int64_t, jsonx::Json> getData(const rt::Context& ctx);
  rt::Error setData(const rt::Context& ctx, std::map<int64_t, jsonx::Json> entries);
  rt::Error removeDataEntry(const rt::Context& ctx, int64_t id);
  rt::Result<cron::Entry> toCronEntry(const std::shared_ptr<Entry>& e);
  void addEntryToFileIDMap(const std::shared_ptr<Entry>& e);
  void removeFromFileIDMap(int64_t entry_id);

  const ManagerOptions opts_;
  rt::Clock& clock_;

  std::mutex mu_;  // the manager's lock: the store record, the file index, scheduler requests
  std::map<int64_t, std::vector<std::shared_ptr<Entry>>> fileIDToEntriesMap_;

  rt::Chan<rt::Empty> started_;  // closed once Start has started the scheduler
  rt::Chan<rt::Empty> stopped_;  // closed by Stop

  std::mutex stateMu_;  // Start's hand-over against Stop
  std::unique_ptr<cron::Scheduler> scheduler_;
};

}  // namespace schedule

template <>
struct jsonx::Fields<schedule::StoredEntry> {
  static constexpr auto fields =
      std::tuple_cat(Fields<agent::ScheduleEntry>::fields,
                     std::make_tuple(Field("last_scheduled",
                                           &schedule::StoredEntry::LastScheduleTime, OmitEmpty)));
};
