// One schedule entry as the manager keeps it in memory: its stored record, its zone and its
// owner; it is the job of its cron entry (Run in run.cpp).
//
// Thread-safety: the record is read and changed only under `dataMu_`, a leaf lock; runs take a
// snapshot and work on that, so a metadata update never changes what a running job reads.
// `recordMu_` serialises the recording of one entry's activations and is taken before the
// manager's lock.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/common/cron/cron.h"
#include "pkg/schedule/manager.h"

namespace schedule {

class Entry final : public cron::Job {
 public:
  Entry(StoredEntry rec, Manager* owner) : rec_(std::move(rec)), owner_(owner) {}

  void Run(const rt::Context& ctx, rt::SysTime scheduleTime, rt::SysTime scheduledAtTime) override;

  int64_t id() const {
    std::lock_guard lk(dataMu_);
    return rec_.ID;
  }
  StoredEntry Snapshot() const {
    std::lock_guard lk(dataMu_);
    return rec_;
  }
  cron::Location location() const {
    std::lock_guard lk(dataMu_);
    return loc_;
  }
  void SetLocation(cron::Location loc) {
    std::lock_guard lk(dataMu_);
    loc_ = std::move(loc);
  }
  // The IDs of the files its job uses (script file, or each rule file's own ID).
  std::vector<int64_t> FileIDs() const;
  // Puts the file's new metadata where the job uses it.
  void ApplyFileMetadata(const agent::FileMetadata& meta);
  // Keeps the latest started activation; never moves back.
  void NoteScheduleTime(int64_t nanos) {
    std::lock_guard lk(dataMu_);
    rec_.LastScheduleTime = std::max(rec_.LastScheduleTime, nanos);
  }

 private:
  void doScriptJob(const rt::Context& ctx, const std::string& label, const StoredEntry& rec,
                   rt::SysTime scheduleTime);
  void doYaraJob(const rt::Context& ctx, const std::string& label, const StoredEntry& rec,
                 rt::SysTime scheduleTime);

  mutable std::mutex dataMu_;
  StoredEntry rec_;
  cron::Location loc_;
  std::mutex recordMu_;
  Manager* const owner_;
};

// What both the stored records and the scheduled entries need: the update of one file's
// metadata in an entry's job.
void ApplyFileMetadata(agent::ScheduleEntry& rec, const agent::FileMetadata& meta);
std::vector<int64_t> FileIDs(const agent::ScheduleEntry& rec);

}  // namespace schedule
