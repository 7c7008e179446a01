/*
 * Runs a schedule manager through whole activations, from a due timer or a caught-up start to the
 * upload and the clean-up, with the store, executor, scanner, uploader and clock all supplied by a
 * fixture. The tests add entries, advance the fake clock, then receive what the executor, scanner
 * and uploader recorded on their call channels, which also synchronises the test with the job.
 * Errors convert to true on failure, so ASSERT_FALSE around a manager call means that it
 * succeeded. Checks that something did not happen come after Stop, when no job is still running.
 */
#include <libgen.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/schedule/fakes_test.h"

namespace schedule {
namespace {

using namespace testing;

// Without a slash, rfind gives npos, so DirOf returns the whole string; in BaseOf npos + 1 wraps
// to 0, with the same outcome.
std::string DirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Polls rather than checking once, because the job removes its files on its own thread after the
// uploader has already reported the call.
bool Gone(const std::string& path) {
  return testsupport::Eventually([&] { return !std::filesystem::exists(path); },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
}

TEST(ScheduleRun, ScriptRunRecordsThenRunsThenUploads) {
  Fixture f;
  // Down since 09:59:30: the 10:00:00 activation is caught up at 10:00:20.
  StoredEntry e = ScriptEntry(5, "* * * * *");
  e.Version = 4;
  // The activation is 20 s late when the manager starts, within this 60 s allowance, so it is run
  // rather than skipped.
  e.AllowedStartupDelay = 60s;
  e.LastScheduleTime = Nanos(Utc(9, 59, 30));
  f.store->PutEntry(e);
  f.exec->result.Status = agent::FileExecuteRespStatus::FILE_EXECUTE_RESP_STATUS_SUCCESS;
  f.exec->result.ProcessExecState.Status = agent::ProcessExecStatus::PROCESS_EXEC_STATUS_COMPLETED;
  f.exec->result.ProcessExecState.ExitCode = 3;
  // A single byte is enough to show the encoding: 0xab becomes "qw==" in the metadata below,
  // base64 rather than hex.
  f.exec->result.MD5Sum = {0xab};

  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  auto run = Within(f.exec->calls);
  ASSERT_TRUE(run);
  // The activation was on record before the script started: the activation time, not the
  // later time of the run.
  ASSERT_TRUE(run->stored);
  EXPECT_EQ(run->stored->LastScheduleTime, Nanos(Utc(10, 0, 0)));
  EXPECT_FALSE(run->output_existed);
  const std::string& out = run->data.OutputFilePath;
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // name after the underscore is left open.
  EXPECT_EQ(BaseOf(out).rfind("schedule-5-105-run.sh_", 0), 0u) << out;
  EXPECT_EQ(DirOf(DirOf(out)), f.tmp.path());  // a private directory in the temporary one
  EXPECT_EQ(run->dir_mode, 0700u);
  EXPECT_EQ(run->data.ResultUploadEndpoint, "https://upload.example/script");

  auto up = Within(f.uploader->calls);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->path, out);
  EXPECT_EQ(up->content, "script output\n");
  EXPECT_EQ(up->data.UploadEndpoint, "https://upload.example/script");
  // The scheduled time is the activation, 10:00:00 (1714557600 s), in nanoseconds, not the
  // 10:00:20 at which the job ran. The script's exit code of 3 is passed on as data and does not
  // make the run a failure.
  EXPECT_EQ(jsonx::Encode(up->data.UploadMetadata),
            R"({"upload_type":"schedule_log","schedule_log":{"scheduled_id":5,)"
            R"("scheduled_time":1714557600000000000,"schedule_version":4,)"
            R"("schedule_type":"file_exec","script_log":{"file_md5":"qw==",)"
            R"("process_state":{"status":1,"exit_code":3},"status":1}}})");
  EXPECT_TRUE(Gone(DirOf(out)));
  EXPECT_TRUE(f.logs.Contains("Schedule Job completed successfully. processExecContext:["));
  EXPECT_TRUE(f.logs.Contains(" ScheduleID:[5] Entry:[ScheduleEntry:[ID:[5] Version:[4] "));
  EXPECT_TRUE(
      f.logs.Contains("Scheduled. scheduleTime:[2024-05-01T10:00:00Z] "
                      "scheduledAtTime:[2024-05-01T10:00:20Z]"));
  EXPECT_FALSE(m->Stop({}));
}

TEST(ScheduleRun, OneTimeEntryLeavesTheRecordBeforeItsJob) {
  Fixture f;
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  ASSERT_FALSE(m->AddScheduleEntry({}, ScriptEntry(8, "@every 10s", /*repeating=*/false)));
  ASSERT_TRUE(f.store->Entry(8));
  // Keeps the script running until release is closed, so that the second manager below starts in
  // the middle of the run.
  f.exec->hold = true;
  // The scheduler must have its timer set before the clock moves; otherwise the advance could pass
  // unnoticed and the entry would not fall due.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(10s);
  auto run = Within(f.exec->calls);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->stored);  // gone before the script started

  // An agent restart during the run does not run it again.
  {
    // Sharing the store is what makes this a restart: the second manager knows only what the first
    // one left on record, which no longer includes entry 8.
    ManagerOptions o;
    o.data_store = f.store;  // the same record
    o.script_executor = f.exec;
    o.yara_manager = f.yara;
    o.result_uploader = f.uploader;
    o.clock = &f.clock;
    o.temp_dir = f.tmp.path();
    auto m2 = std::make_unique<Manager>(std::move(o));
    ASSERT_FALSE(m2->Start());
    EXPECT_TRUE(m2->GetScheduleVersions({})->empty());
    EXPECT_FALSE(m2->Stop({}));
  }

  f.exec->release.Close();
  ASSERT_TRUE(Within(f.uploader->calls));
  // The scheduler drops it once its job has returned.
  EXPECT_TRUE(testsupport::Eventually([&] { return f.clock.PendingTimers() == 0; }));
  EXPECT_FALSE(m->Stop({}));
}

// Each case gets its own fixture, so logs, calls and the temporary directory start empty. Whatever
// the outcome, the private directory has to be gone at the end.
TEST(ScheduleRun, ScriptOutcomesAndCleanUp) {
  struct Case {
    const char* name;
    std::string output;  // what the script writes; empty: no output file
    rt::Error exec_err;
    rt::Error upload_err;
    // Whether the uploader is called, not whether it succeeds: the upload failure case has true
    // here, and only a failed execution skips the call.
    bool uploads;
    const char* log;
  };
  const Case cases[] = {
      {"no output file", "", {}, {}, true, "Schedule Job completed successfully."},
      {"executor failure",
       "partial",
       rt::Errorf("exec format error"),
       {},
       false,
       "Script Execute Error:[exec format error] ProcessExecCtx:[Status:["},
      {"upload failure",
       "out",
       {},
       rt::Errorf("upload: 503"),
       true,
       "Script Upload Error:[upload: 503] ProcessExecCtx:["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.exec->output = c.output;
    f.exec->err = c.exec_err;
    f.uploader->err = c.upload_err;
    auto m = f.NewManager();
    ASSERT_FALSE(m->Start());
    ASSERT_FALSE(m->AddScheduleEntry({}, ScriptEntry(2, "@every 10s")));
    ASSERT_TRUE(f.clock.WaitForTimers(1));
    f.clock.Advance(10s);
    auto run = Within(f.exec->calls);
    ASSERT_TRUE(run);
    EXPECT_TRUE(f.logs.Contains(c.log));
    // Stopping first makes the next check final: an empty channel then means that no upload was
    // made, not that it is still to come.
    EXPECT_FALSE(m->Stop({}));  // the run has ended
    auto up = f.uploader->calls.TryRecv();
    EXPECT_EQ(up.has_value(), c.uploads);
    if (up) {
      // A script that wrote nothing is still reported, with an empty path in place of the name of
      // a file that does not exist.
      EXPECT_EQ(up->path, c.output.empty() ? "" : run->data.OutputFilePath);
    }
    EXPECT_FALSE(std::filesystem::exists(DirOf(run->data.OutputFilePath)));
    EXPECT_TRUE(std::filesystem::is_empty(f.tmp.path()));
  }
}

TEST(ScheduleRun, CraftedScriptNameStaysInThePrivateDirectory) {
  Fixture f;
  testsupport::TempDir victim("victim-");
  const std::string target = victim / "precious";
  testsupport::WriteFile(target, "keep");
  StoredEntry e = ScriptEntry(3, "@every 10s");
  e.ScriptJob->FileExecData.FileMetadata.DirName = "script_log";  // the name is used as it stands
  // The target is absolute, so this gives "../../../../<dir>/precious". Joined unchanged to the
  // output directory, it would climb out of it; only the last component, "precious", may reach the
  // file name.
  e.ScriptJob->FileExecData.FileMetadata.Name = "../../../.." + target;
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  ASSERT_FALSE(m->AddEntry({}, e));
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(10s);
  auto run = Within(f.exec->calls);
  ASSERT_TRUE(run);
  const std::string& out = run->data.OutputFilePath;
  EXPECT_EQ(DirOf(DirOf(out)), f.tmp.path());
  EXPECT_EQ(BaseOf(out).rfind("schedule-3-precious_", 0), 0u) << out;
  EXPECT_FALSE(m->Stop({}));
  // The output went elsewhere and the clean-up did not follow the name either, so the file keeps
  // its content.
  EXPECT_EQ(testsupport::ReadFile(target), "keep");
  EXPECT_TRUE(std::filesystem::is_empty(f.tmp.path()));
}

TEST(ScheduleRun, YaraScanUploadsItsResultAndRemovesTheOutput) {
  Fixture f;
  f.yara->result.StartTime = Utc(10, 0, 30);
  f.yara->result.EndTime = Utc(10, 0, 31);
  // A scan that reports an error is still uploaded, and the text travels in the yara_log metadata.
  f.yara->result.Error = rt::Errorf("rule 12: syntax error");
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  StoredEntry e = YaraEntry(6, "@every 10s", {7, 12});
  e.Version = 2;
  ASSERT_FALSE(m->AddEntry({}, e));
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(10s);
  auto scan = Within(f.yara->calls);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->rules.size(), 2u);
  auto up = Within(f.uploader->calls);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->content, "matches\n");
  EXPECT_EQ(up->data.UploadEndpoint, "https://upload.example/yara");
  // The clock has moved 10 s on from 10:00:20, hence a scheduled time of 10:00:30 (1714557630 s);
  // the end time, one second later, comes from the scan result.
  EXPECT_EQ(jsonx::Encode(up->data.UploadMetadata),
            R"({"upload_type":"schedule_log","schedule_log":{"scheduled_id":6,)"
            R"("scheduled_time":1714557630000000000,"schedule_version":2,)"
            R"("schedule_type":"yara_scan","yara_log":{"start_time":1714557630000000000,)"
            R"("end_time":1714557631000000000,"error":"rule 12: syntax error"}}})");
  EXPECT_TRUE(Gone(up->path));
  EXPECT_TRUE(f.logs.Contains("Schedule Job completed successfully. yaraScanRes:[StartTime:["));

  // An output path that is not a regular file is not the scanner's to have removed.
  f.uploader->err = rt::Errorf("upload: 500");
  f.yara->out_name.clear();
  const std::string link = f.yara->dir / "link";
  ASSERT_EQ(::symlink("/etc/hostname", link.c_str()), 0);
  f.yara->result.OutPath = link;
  f.clock.Advance(10s);
  ASSERT_TRUE(Within(f.uploader->calls));
  EXPECT_TRUE(f.logs.Contains("YaraScan Result upload Error:[upload: 500] yaraScanRes:["));
  EXPECT_FALSE(m->Stop({}));
  // is_symlink looks at the link itself, not at its target, so this fails if the clean-up had
  // removed the link. Stop has returned by now, so no removal is pending.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// Three ways in which an entry has nothing to run: the type NONE, a script type without its script
// part, and a type value with no name. The manager accepts them all, and they fail only when due.
TEST(ScheduleRun, UnrunnableJobsAreLoggedAndStillRecorded) {
  Fixture f;
  StoredEntry none = ScriptEntry(11, "@every 10s", /*repeating=*/false);
  none.JobType = agent::ScheduleType::SCHEDULE_TYPE_NONE;
  StoredEntry no_part = ScriptEntry(12, "@every 10s");
  no_part.ScriptJob.reset();
  StoredEntry unknown = ScriptEntry(13, "@every 10s");
  unknown.JobType = agent::ScheduleType{9};
  auto m = f.NewManager();
  ASSERT_FALSE(m->Start());
  for (const auto& e : {none, no_part, unknown}) ASSERT_FALSE(m->AddEntry({}, e));
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(10s);
  EXPECT_TRUE(f.logs.Contains("ScheduleID:[11] Invalid Entry:[11] Job Type:[SCHEDULE_TYPE_NONE]"));
  EXPECT_TRUE(
      f.logs.Contains("ScheduleID:[12] Invalid Entry:[12] Job Type:[SCHEDULE_TYPE_FILE_EXEC]"));
  // A value without a name is logged as its number.
  EXPECT_TRUE(f.logs.Contains("ScheduleID:[13] Invalid Entry:[13] Job Type:[9]"));
  EXPECT_FALSE(m->Stop({}));
  EXPECT_FALSE(f.exec->calls.TryRecv());
  EXPECT_FALSE(f.uploader->calls.TryRecv());
  EXPECT_FALSE(f.store->Entry(11));  // a one-time entry leaves the record all the same
  // The activation at 10:00:30 is recorded although nothing ran.
  EXPECT_EQ(f.store->Entry(12)->LastScheduleTime, Nanos(Utc(10, 0, 30)));
}

}  // namespace
}  // namespace schedule
