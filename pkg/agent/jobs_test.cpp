/*
 * Pins the job records' exact outputs: their JSON, log texts, device file names and the controller
 * records made from results. Meta and ScriptEntry build the sample records that the cases encode,
 * decode, convert or print, and the results are mostly compared with whole literal strings. A
 * change in field order, in what is left out when empty, or in a label therefore fails here. One
 * case works on real files in a temporary directory to check how output files are created.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/agent/jobs.h"
#include "pkg/common/cron/expression.h"
#include "tests/support/files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// The default "scripts" is not a directory kind, so such a file gets its ID in front of its name.
// MD5Sum stays empty and IsAbsolute false unless the caller sets them.
FileMetadata Meta(int64_t id, std::string name, std::string dir = "scripts") {
  FileMetadata m;
  m.ID = id;
  m.Name = std::move(name);
  m.DirName = std::move(dir);
  return m;
}

// Sets each stored member of a script entry, so that the JSON and log cases see them all; YaraJob
// stays unset and OutputFilePath empty. The values are repeated in the literals of
// WrittenFormsTable and ResultConversionsAndTexts, so both must change with them.
ScheduleEntry ScriptEntry() {
  ScheduleEntry e;
  e.ID = 5;
  e.Version = 3;
  e.Spec = "*/15 * * * *";
  e.Location = "Europe/Berlin";
  e.AllowedStartupDelay = 90s;
  e.Repeating = true;
  e.JobType = ScheduleType::SCHEDULE_TYPE_FILE_EXEC;
  FileExecuteData x;
  x.FileMetadata = Meta(42, "run.sh");
  // These two bytes appear as base64 "3q0=" in the JSON and as hex "dead" in the log text.
  x.FileMetadata.MD5Sum = {0xde, 0xad};
  x.FileMetadata.IsAbsolute = true;
  // This map has no entry in the record's field list, so it must be absent from the JSON and empty
  // after reading back.
  x.FileMetadata.AdditionalInfo = {{"never", "stored"}};
  x.ShellCmd = {"/bin/sh", "-e"};
  x.ScriptArgs = {"a b", "c"};
  x.Timeout = 30s;
  x.ResultUploadEndpoint = "https://up.example/x";
  e.ScriptJob = ScheduleScriptJob{x};
  return e;
}

TEST(JobRecords, WrittenFormsTable) {
  ScheduleEntry yara;
  yara.ID = 9;
  yara.JobType = ScheduleType::SCHEDULE_TYPE_YARA_SCAN;
  yara.YaraJob = ScheduleYaraJob{};
  // The map holds 7 before 12, but the JSON expected below has "12" first, because object keys are
  // ordered as text.
  yara.YaraJob->YaraData.RuleFilesMeta = {{7, Meta(7, "a.yar", "")}, {12, Meta(12, "b.yar", "")}};
  yara.YaraJob->YaraData.ResultUploadEndpoint = "e";

  FileExecuteData with_out;
  with_out.OutputFilePath = "/tmp/x";

  // Members without OmitEmpty are written even when empty, hence "JobType":0, "md5_sum":null and
  // the nested "file_metadata". The key "-" is an ordinary name here and does not hide the output
  // path. Durations are nanoseconds, so 90s becomes 90000000000.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"JobType":0})", jsonx::Encode(ScheduleEntry{})},
      {R"({"id":5,"version":3,"spec":"*/15 * * * *","loc":"Europe/Berlin","asd":90000000000,)"
       R"("rep":true,"JobType":1,"script_job":{"exec_data":{"file_metadata":{"id":42,)"
       R"("name":"run.sh","is_absolute":true,"dir":"scripts","md5_sum":"3q0="},)"
       R"("shell_cmds":["/bin/sh","-e"],"script_args":["a b","c"],"timeout":30000000000,)"
       R"("res_upload_endpoint":"https://up.example/x"}}})",
       jsonx::Encode(ScriptEntry())},
      {R"({"id":9,"JobType":2,"yara_job":{"yara_data":{"rules_metadatas":{)"
       R"("12":{"id":12,"name":"b.yar","md5_sum":null},"7":{"id":7,"name":"a.yar","md5_sum":null}},)"
       R"("res_upload_endpoint":"e"}}})",
       jsonx::Encode(yara)},
      {R"({"file_metadata":{"md5_sum":null},"-":"/tmp/x"})", jsonx::Encode(with_out)},
      {R"({"md5_sum":null})", jsonx::Encode(FileMetadata{})},
  };
  for (const auto& [want, got] : cases) EXPECT_EQ(got, want);
}

TEST(JobRecords, ReadBack) {
  auto back = jsonx::Decode<ScheduleEntry>(jsonx::Encode(ScriptEntry()));
  ASSERT_TRUE(back) << back.error().text();
  // The records have no equality operator, so the two encodings are compared instead.
  EXPECT_EQ(jsonx::Encode(*back), jsonx::Encode(ScriptEntry()));
  EXPECT_EQ(back->AllowedStartupDelay, 90s);
  EXPECT_TRUE(back->ScriptJob->FileExecData.FileMetadata.AdditionalInfo.empty());

  auto out = jsonx::Decode<FileExecuteData>(R"({"-":"/tmp/out","timeout":5})");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->OutputFilePath, "/tmp/out");
  // A bare number is a count of nanoseconds: 5 is 5ns, not five seconds.
  EXPECT_EQ(out->Timeout, 5ns);

  auto rules = jsonx::Decode<YaraData>(R"({"rules_metadatas":{"7":{"id":7},"12":{"id":12}}})");
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->RuleFilesMeta.size(), 2u);
  EXPECT_EQ(rules->RuleFilesMeta.at(12).ID, 12);

  // Kinds are strict; the whole record is refused.
  for (const char* bad : {R"({"asd":"1s"})", R"({"asd":1.5})", R"({"JobType":"x"})",
                          R"({"asd":18446744073709551615})", R"({"JobType":4294967296})"}) {
    // The two large numbers are range cases: 18446744073709551615 is 2^64-1, too big for a signed
    // 64-bit duration, and 4294967296 is 2^32, which would become 0 if cut to the 32-bit
    // enumeration.
    EXPECT_FALSE(jsonx::Decode<ScheduleEntry>(bad)) << bad;
  }
}

TEST(JobRecords, EnumerationTexts) {
  EXPECT_EQ(ToString(ScheduleType::SCHEDULE_TYPE_NONE), "SCHEDULE_TYPE_NONE");
  EXPECT_EQ(ToString(ScheduleType{7}), "7");
  EXPECT_EQ(ToString(ScheduleType{-1}), "-1");
  EXPECT_EQ(ToString(ProcessExecStatus::PROCESS_EXEC_STATUS_SHUTDOWN),
            "PROCESS_EXEC_STATUS_SHUTDOWN");
  EXPECT_EQ(ToString(FileExecuteRespStatus::FILE_EXECUTE_RESP_STATUS_OUT_UPLOAD_ERROR),
            "FILE_EXECUTE_RESP_STATUS_OUT_UPLOAD_ERROR");
  EXPECT_EQ(ToString(FileExecuteRespStatus{9}), "9");
  EXPECT_EQ(GetFileResultTypeFromDir("yara_log"), FileResultType::YaraLog);
  // Directory names match by exact case.
  EXPECT_EQ(GetFileResultTypeFromDir("Yara_Log"), FileResultType::None);
  EXPECT_TRUE(IsLocalDir(FileResultType::TermLog));
  EXPECT_FALSE(IsLocalDir(FileResultType::None));
}

TEST(JobRecords, FileNames) {
  EXPECT_EQ(Meta(42, "run.sh", "scripts").GenerateFileName(), "42-run.sh");
  EXPECT_EQ(Meta(42, "run.sh", "script_log").GenerateFileName(), "run.sh");
  EXPECT_EQ(Meta(42, "run.sh", "").GenerateFileName(), "42-run.sh");

  // Only a whole name of ".." is replaced, so "42-.." stays, while "a/" leaves nothing after the
  // slash and becomes "_". The explicit length 6 keeps the bytes after the embedded NUL, which
  // would otherwise end the string.
  const std::pair<std::string, std::string> safe[] = {
      {"run.sh", "run.sh"},
      {"../../etc/passwd", "passwd"},
      {"42-../../../root/.ssh/authorized_keys", "authorized_keys"},
      {"..", "_"},
      {"42-..", "42-.."},
      {"a/", "_"},
      {"C:\\Windows\\evil.bat", "evil.bat"},
      {std::string("a\0b\nc\x7f", 6), "abc"},
      {std::string(300, 'x'), std::string(128, 'x')},
      {"", "_"},
  };
  for (const auto& [in, want] : safe) EXPECT_EQ(SafeBaseName(in), want) << in;
}

TEST(JobRecords, OutputFilesAreNewAndPrivate) {
  testsupport::TempDir dir("jobs-");
  const std::string path = dir / "out";
  auto fd = CreateOutputFile(path);
  ASSERT_TRUE(fd) << fd.error().text();
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = CreateOutputFile(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "create output file " + path + ": open " + path + ": file exists");
  // With O_CREAT and O_EXCL a symbolic link at the path counts as existing, wherever it points, so
  // creation must fail rather than open the target.
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "link").c_str()), 0);
  EXPECT_FALSE(CreateOutputFile(dir / "link"));
}

TEST(JobRecords, ResultConversionsAndTexts) {
  ProcessExecContext none;
  auto s0 = none.ToAdditionalInfoScriptLogData();
  EXPECT_EQ(s0.ProcessState.StartTime, 0);
  EXPECT_EQ(s0.ProcessState.EndTime, 0);
  // Zero times are left out, while the process status and exit code are written even when 0.
  EXPECT_EQ(jsonx::Encode(s0), R"({"process_state":{"status":0,"exit_code":0}})");

  ProcessExecContext pc;
  pc.Status = FileExecuteRespStatus::FILE_EXECUTE_RESP_STATUS_EXEC_ERROR;
  pc.ProcessExecState.Status = ProcessExecStatus::PROCESS_EXEC_STATUS_TIMEDOUT;
  pc.ProcessExecState.ExitCode = (int64_t{1} << 32) + 7;  // cut to its low 32 bits
  pc.ProcessExecState.StartTime = rt::SysTime(1'700'000'000s);
  pc.ProcessExecState.EndTime = rt::SysTime(1'700'000'002s);
  pc.ProcessExecState.ExecError = rt::Errorf("killed");
  pc.Error = rt::Errorf("boom");
  pc.MD5Sum = {1, 2};
  auto s = pc.ToAdditionalInfoScriptLogData();
  EXPECT_EQ(jsonx::Encode(s),
            R"({"file_md5":"AQI=","process_state":{"status":3,"start_time":1700000000000000000,)"
            R"("end_time":1700000002000000000,"exit_code":7,"exec_error":"killed"},"status":7,)"
            R"("error":"boom"})");
  // The low 32 bits are all ones, which reads as -1 in a signed 32-bit field.
  pc.ProcessExecState.ExitCode = 0xffffffffLL;
  EXPECT_EQ(pc.ToAdditionalInfoScriptLogData().ProcessState.ExitCode, -1);

  YaraScanResult yr;
  yr.EndTime = rt::SysTime(5s);
  yr.OutPath = "/tmp/never-sent";
  EXPECT_EQ(jsonx::Encode(yr.ToAdditionalInfoScriptLogData()), R"({"end_time":5000000000})");
  yr.Error = rt::Errorf("no rules");
  EXPECT_EQ(yr.ToAdditionalInfoScriptLogData().Error, "no rules");

  // The expected times go through the same formatter and local zone as the log text, so the case
  // holds on a machine in any zone.
  const std::string t0 = cron::FormatRFC3339(rt::SysTime(1'700'000'000s), cron::LocalLocation());
  const std::string t1 = cron::FormatRFC3339(rt::SysTime(1'700'000'002s), cron::LocalLocation());
  pc.ProcessExecState.ExitCode = 7;
  EXPECT_EQ(ToString(pc),
            "Status:[FILE_EXECUTE_RESP_STATUS_EXEC_ERROR] ProcessExecState:[Status:["
            "PROCESS_EXEC_STATUS_TIMEDOUT] ExitCode:[7] StartTime:[" +
                t0 + "] Endtime:[" + t1 + "] ExecError:[killed]] Error:[boom]");
  EXPECT_EQ(ToString(YaraScanResult{}).find("Error:[<nil>]") != std::string::npos, true);

  // Arguments are joined by single spaces, so {"a b", "c"} prints as "a b c".
  EXPECT_EQ(ToString(ScriptEntry()),
            "ID:[5] Version:[3] Spec:[*/15 * * * *] Location:[Europe/Berlin] "
            "AllowedStartupDelay:[1m30s] Repeating:[true] JobType:[SCHEDULE_TYPE_FILE_EXEC] "
            "ScriptJob:[FileExecData:[FileMetadata:[ID:[42] Name:[run.sh] IsAbsolute:[true] "
            "DirName:[scripts] MD5Sum:[dead]] ShellCmd:[/bin/sh -e] ScriptArgs:[a b c] "
            "Timeout:[30s] ResultUploadEndpoint:[https://up.example/x]]] YaraJob:[<nil>]");
  YaraData yd;
  // Inserted with 12 first, yet printed with 7 first: the log text follows the map's numeric
  // order, unlike the JSON.
  yd.RuleFilesMeta = {{12, Meta(12, "b", "")}, {7, Meta(7, "a", "")}};
  EXPECT_EQ(ToString(yd),
            "RuleFilesMeta:map[7:ID:[7] Name:[a] IsAbsolute:[false] DirName:[] MD5Sum:[] "
            "12:ID:[12] Name:[b] IsAbsolute:[false] DirName:[] MD5Sum:[]] ResultUploadEndpoint:[]");
}

}  // namespace
}  // namespace agent
