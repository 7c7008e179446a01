// Fakes for the schedule manager's tests: an in-memory store, a script executor, a YARA scanner
// and a result uploader that record what they were given, and a fixture that wires them to a
// manager on a fake clock.
#pragma once

#include <date/date.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "pkg/rt/fake_clock.h"
#include "pkg/log/log.h"
#include "pkg/schedule/manager.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace schedule::testing {

using namespace std::chrono_literals;

// Real-time bound for the manager's own tasks; never a scheduled period.
constexpr auto kWait = 10s;
// What a fake records before it drops further calls: a run never blocks on an unread record.
constexpr size_t kRecorded = 1000;

// A time on the fixed day 1 May 2024, so Utc(10, 0, 20) is 10:00:20 UTC whatever the date of the
// test run.
inline rt::SysTime Utc(int h, int m, int s) {
  const date::sys_days day = date::year(2024) / 5 / 1;
  return rt::SysTime(day.time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(m) +
                     std::chrono::seconds(s));
}

// Nanoseconds since the epoch, the unit in which LastScheduleTime is stored.
inline int64_t Nanos(rt::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every access takes mu_, because the manager's jobs reach the store from their own threads while
// a test reads it.
class FakeStore final : public DataStore {
 public:
  rt::Error DeleteScheduleData(const rt::Context&) override {
    std::lock_guard lk(mu_);
    // A delete empties the data but leaves the failure switches alone, so after FailGet(true)
    // reads go on failing until it is switched off.
    ++deletes_;
    data_ = Data{};
    return {};
  }
  rt::Result<Data> GetScheduleData(const rt::Context&) override {
    std::lock_guard lk(mu_);
    if (fail_get_) return rt::Errorf("decrypt: bad tag");
    return data_;
  }
  rt::Error SetScheduleData(const rt::Context&, Data data) override {
    std::lock_guard lk(mu_);
    // Counts attempts: a write that is told to fail still adds one, and leaves the old data in
    // place.
    ++sets_;
    if (fail_set_) return rt::Errorf("write data.dat: no space left on device");
    data_ = std::move(data);
    return {};
  }

  // Plants raw JSON under any key without counting as a write, so a test can store a record that
  // does not decode or whose ID differs from its key.
  void Put(int64_t key, const jsonx::Json& entry) {
    std::lock_guard lk(mu_);
    data_.Entries[key] = entry;
  }
  void PutEntry(const StoredEntry& e) { Put(e.ID, jsonx::ToJson(e)); }
  std::map<int64_t, jsonx::Json> Entries() {
    std::lock_guard lk(mu_);
    return data_.Entries;
  }
  // Returns nullopt when there is no record; a record that does not decode fails the test.
  std::optional<StoredEntry> Entry(int64_t id) {
    std::lock_guard lk(mu_);
    auto it = data_.Entries.find(id);
    if (it == data_.Entries.end()) return std::nullopt;
    StoredEntry e;
    EXPECT_FALSE(jsonx::FromJson(it->second, e));
    return e;
  }
  int sets() {
    std::lock_guard lk(mu_);
    return sets_;
  }
  int deletes() {
    std::lock_guard lk(mu_);
    return deletes_;
  }
  void FailGet(bool f) {
    std::lock_guard lk(mu_);
    fail_get_ = f;
  }
  void FailSet(bool f) {
    std::lock_guard lk(mu_);
    fail_set_ = f;
  }

 private:
  std::mutex mu_;
  Data data_;
  int sets_ = 0;
  int deletes_ = 0;
  bool fail_get_ = false;
  bool fail_set_ = false;
};

struct ExecCall {
  agent::FileExecuteData data;
  rt::Context ctx;
  std::optional<StoredEntry> stored;  // the stored entry when the script started
  bool output_existed = false;
  unsigned dir_mode = 0;  // of the output file's directory
};

// Records the state it finds, writes the output file, reports the call, and only then blocks if
// told to. Tests set output, hold, result and err before a run starts, as they are read without a
// lock.
class FakeExecutor final : public ScriptExecutor {
 public:
  explicit FakeExecutor(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}

  rt::Error ExecuteFile(const rt::Context& ctx, const agent::FileExecuteData& data,
                        agent::ProcessExecContext& result) override {
    // Checked before the fake creates the file itself, so output_existed tells what the caller
    // left at that path.
    ExecCall call{data, ctx, {}, ::access(data.OutputFilePath.c_str(), F_OK) == 0, 0};
    struct stat st {};
    const std::string dir = data.OutputFilePath.substr(0, data.OutputFilePath.rfind('/'));
    if (::stat(dir.c_str(), &st) == 0) call.dir_mode = st.st_mode & 07777;
    // The entry's ID is read back from the file name: a path ending in /schedule-7 gives 7. The
    // last match is taken because a directory on the path may begin with the same prefix.
    const int64_t id = std::stoll(data.OutputFilePath.substr(
        data.OutputFilePath.rfind("/schedule-") + std::string("/schedule-").size()));
    // Copied at the start of the script, so a test can tell what had been stored by then from what
    // was written after the run.
    call.stored = store_->Entry(id);
    if (!output.empty()) {
      auto fd = agent::CreateOutputFile(data.OutputFilePath);
      EXPECT_TRUE(fd) << fd.error().text();
      if (fd) {
        EXPECT_EQ(::write(*fd, output.data(), output.size()), static_cast<ssize_t>(output.size()));
        ::close(*fd);
      }
    }
    // Sent before the hold, so a test can receive the call while the run is still blocked.
    calls.TrySend(call);
    // One value on release lets one held run go on; closing the channel lets them all go.
    if (hold) release.Recv();
    result = this->result;
    return err;
  }

  rt::Chan<ExecCall> calls{kRecorded};
  rt::Chan<rt::Empty> release;
  std::string output = "script output\n";
  bool hold = false;
  agent::ProcessExecContext result;
  rt::Error err;

 private:
  std::shared_ptr<FakeStore> store_;
};

struct ScanCall {
  std::map<int64_t, agent::FileMetadata> rules;
};

class FakeYara final : public agent::YaraManager {
 public:
  agent::YaraScanResult Scan(const rt::Context&,
                             const std::map<int64_t, agent::FileMetadata>& rules) override {
    calls.TrySend(ScanCall{rules});
    agent::YaraScanResult r = result;
    // Each scan gets a file of its own, scan-0, then scan-1; with an empty out_name the OutPath
    // set in result is returned as it is.
    if (!out_name.empty()) {
      r.OutPath = dir / (out_name + std::to_string(n_.fetch_add(1)));
      testsupport::WriteFile(r.OutPath, "matches\n");
    }
    return r;
  }
  rt::Chan<ScanCall> calls{kRecorded};
  agent::YaraScanResult result;
  std::string out_name = "scan-";
  testsupport::TempDir dir{"yara-out-"};

 private:
  // Atomic, so scans running at the same time do not share a file name.
  std::atomic<int> n_{0};
};

struct UploadCall {
  std::string path;
  agent::UploadResultData data;
  std::string content;  // the file's content at upload time
};

class FakeUploader final : public ResultUploader {
 public:
  rt::Error UploadResult(const rt::Context&, const std::string& path,
                         const agent::UploadResultData& data) override {
    // The content is read during the call, so a test can still check it if the file is removed
    // after the upload. An empty path records empty content.
    calls.TrySend(UploadCall{path, data, path.empty() ? "" : testsupport::ReadFile(path)});
    return err;
  }
  rt::Chan<UploadCall> calls{kRecorded};
  rt::Error err;
};

// Waits in real time, not on the fake clock; nullopt means that kWait passed or the channel was
// closed.
template <typename T>
std::optional<T> Within(const rt::Chan<T>& ch) {
  std::optional<T> out;
  rt::Select().Recv(ch, [&](std::optional<T> v) { out = std::move(v); }).After(kWait, [] {}).Wait();
  return out;
}

// Sends the process-wide log to a file of its own while it lives, so only one can be in use at a
// time.
class LogCapture {
 public:
  LogCapture() {
    logger_ = *logging::NewLogger(dir_ / "zeltd.log", 5 << 20, 3);
    logging::SetProcessLogger(logger_);
  }
  ~LogCapture() { logging::SetProcessLogger(nullptr); }
  std::string Text() { return testsupport::ReadFile(dir_ / "zeltd.log"); }
  size_t Count(std::string_view needle) {
    const std::string text = Text();
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  // Polls for up to kWait, since the line may come from another thread; Count reads the file just
  // once.
  bool Contains(std::string_view needle) {
    return testsupport::Eventually([&] { return Text().find(needle) != std::string::npos; },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  }

 private:
  testsupport::TempDir dir_{"schedule-log-"};
  std::shared_ptr<logging::Logger> logger_;
};

inline StoredEntry ScriptEntry(int64_t id, std::string spec, bool repeating = true) {
  StoredEntry e;
  e.ID = id;
  e.Version = 1;
  e.Spec = std::move(spec);
  e.Repeating = repeating;
  e.JobType = agent::ScheduleType::SCHEDULE_TYPE_FILE_EXEC;
  agent::FileExecuteData x;
  // Entry 7 uses file 107, so a test that mixes up entry and file IDs does not pass by chance.
  x.FileMetadata.ID = 100 + id;
  x.FileMetadata.Name = "run.sh";
  x.FileMetadata.DirName = "scripts";
  x.ResultUploadEndpoint = "https://upload.example/script";
  e.ScriptJob = agent::ScheduleScriptJob{x};
  return e;
}

inline StoredEntry YaraEntry(int64_t id, std::string spec, std::vector<int64_t> rule_ids) {
  StoredEntry e;
  e.ID = id;
  e.Version = 1;
  e.Spec = std::move(spec);
  e.Repeating = true;
  e.JobType = agent::ScheduleType::SCHEDULE_TYPE_YARA_SCAN;
  e.YaraJob = agent::ScheduleYaraJob{};
  for (int64_t r : rule_ids) {
    agent::FileMetadata m;
    m.ID = r;
    m.Name = "rule-" + std::to_string(r) + ".yar";
    // Key and metadata ID are the same, as ApplyFileMetadata expects when it replaces a rule; a
    // repeated ID leaves one rule.
    e.YaraJob->YaraData.RuleFilesMeta[r] = m;
  }
  e.YaraJob->YaraData.ResultUploadEndpoint = "https://upload.example/yara";
  return e;
}

// A manager on a fake clock at 10:00:20 with every fake wired in.
struct Fixture {
  // At 20 seconds past the minute, an every-minute entry is next due 40 seconds later, at
  // 10:01:00.
  Fixture() : clock(Utc(10, 0, 20)) {}

  // Managers made by one fixture share its store, so a second one loads what the first one saved,
  // as after a restart.
  std::unique_ptr<Manager> NewManager() {
    ManagerOptions o;
    o.data_store = store;
    o.script_executor = exec;
    o.yara_manager = yara;
    o.result_uploader = uploader;
    // A plain pointer: the manager must be destroyed before the fixture.
    o.clock = &clock;
    o.temp_dir = tmp.path();
    return std::make_unique<Manager>(std::move(o));
  }

  rt::FakeClock clock;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  // Initialised from store, which must therefore stay declared above it.
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>(store);
  std::shared_ptr<FakeYara> yara = std::make_shared<FakeYara>();
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  testsupport::TempDir tmp{"schedule-tmp-"};
  LogCapture logs;
};

}  // namespace schedule::testing
