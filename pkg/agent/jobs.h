// The records of scheduled jobs: the schedule entry as the agent stores it, its script and YARA
// job parts with the metadata of the files they use, the in-memory results of a script run and
// of a scan, and what the result uploader is given. Also the naming of job files on the device,
// the conversion of results into the controller's job-result records and the one-line log text
// of every record (ToString).
//
// Stored and sent times are signed 64-bit nanoseconds since 1970 (0 for none); durations are
// signed 64-bit nanoseconds. In memory they are rt::SysTime and rt::Duration. Log texts show
// times in RFC 3339 on the system's zone and durations as "1m30s".
//
// Thread-safety: plain values; YaraManager implementations say their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudintf/orvanta-agent-controller/jobresult.h"
#include "pkg/common/jsonx/jsonx.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"

namespace agent {

// The cloud service's schema enumerations; a value without a name prints as its number.
enum class ScheduleType : int32_t {
  SCHEDULE_TYPE_NONE = 0,
  SCHEDULE_TYPE_FILE_EXEC = 1,
  SCHEDULE_TYPE_YARA_SCAN = 2,
};

enum class ProcessExecStatus : int32_t {
  PROCESS_EXEC_STATUS_NONE = 0,
  PROCESS_EXEC_STATUS_COMPLETED = 1,
  PROCESS_EXEC_STATUS_GENERIC_ERROR = 2,
  PROCESS_EXEC_STATUS_TIMEDOUT = 3,
  PROCESS_EXEC_STATUS_SHUTDOWN = 4,
};

enum class FileExecuteRespStatus : int32_t {
  FILE_EXECUTE_RESP_STATUS_NONE = 0,
  FILE_EXECUTE_RESP_STATUS_SUCCESS = 1,
  FILE_EXECUTE_RESP_STATUS_GENERIC_ERROR = 2,
  FILE_EXECUTE_RESP_STATUS_VALIDATION_ERROR = 3,
  FILE_EXECUTE_RESP_STATUS_FILE_NOT_FOUND = 4,
  FILE_EXECUTE_RESP_STATUS_MD5_MISMATCH = 5,
  FILE_EXECUTE_RESP_STATUS_COMMAND_NOT_FOUND = 6,
  FILE_EXECUTE_RESP_STATUS_EXEC_ERROR = 7,
  FILE_EXECUTE_RESP_STATUS_OUT_UPLOAD_ERROR = 8,
};

std::string ToString(ScheduleType v);
std::string ToString(ProcessExecStatus v);
std::string ToString(FileExecuteRespStatus v);

// The kinds of result file, each also the name of a directory kind.
enum class FileResultType : int {
  None = 0,
  TermLog = 1,      // "term_log"
  ScriptLog = 2,    // "script_log"
  Diagnostics = 3,  // "diagnostics"
  ScheduleLog = 4,  // "schedule_log"
  YaraLog = 5,      // "yara_log"
};

std::string ToString(FileResultType v);  // "" for a value without a name
// The kind whose text equals the directory name, else None.
FileResultType GetFileResultTypeFromDir(std::string_view dir);
bool IsLocalDir(FileResultType v);

// A file that a job uses.
struct FileMetadata {
  int64_t ID = 0;
  std::string Name;
  bool IsAbsolute = false;
  std::string DirName;  // a directory kind, or another directory name
  std::vector<uint8_t> MD5Sum;
  std::map<std::string, std::string> AdditionalInfo;  // never stored

  // The name under which the file lies on the device: `Name` in a directory kind, else
  // "<ID>-<Name>". It is the controller's text: SafeBaseName before it names a file.
  std::string GenerateFileName() const;
};

// A script run.
struct FileExecuteData {
  agent::FileMetadata FileMetadata;
  std::vector<std::string> ShellCmd;
  std::vector<std::string> ScriptArgs;
  rt::Duration Timeout{0};
  std::string ResultUploadEndpoint;
  // Where the run writes its output; set on the copy handed to the script executor.
  std::string OutputFilePath;
};

struct ScheduleScriptJob {
  FileExecuteData FileExecData;
};

// A YARA scan: the rule files by file ID.
struct YaraData {
  std::map<int64_t, FileMetadata> RuleFilesMeta;
  std::string ResultUploadEndpoint;
};

struct ScheduleYaraJob {
  agent::YaraData YaraData;
};

// One schedule entry.
struct ScheduleEntry {
  int64_t ID = 0;
  int64_t Version = 0;
  std::string Spec;                     // cron expression
  std::string Location;                 // zone name; empty is UTC
  rt::Duration AllowedStartupDelay{0};  // below one second counts as one second
  bool Repeating = false;               // false: the entry runs once
  ScheduleType JobType = ScheduleType::SCHEDULE_TYPE_NONE;
  std::optional<ScheduleScriptJob> ScriptJob;  // job type 1
  std::optional<ScheduleYaraJob> YaraJob;      // job type 2
};

struct ProcessExecState {
  ProcessExecStatus Status = ProcessExecStatus::PROCESS_EXEC_STATUS_NONE;
  int64_t ExitCode = 0;
  rt::SysTime StartTime{};
  rt::SysTime EndTime{};
  rt::Error ExecError;
};

// The result of a script run.
struct ProcessExecContext {
  FileExecuteRespStatus Status = FileExecuteRespStatus::FILE_EXECUTE_RESP_STATUS_NONE;
  agent::ProcessExecState ProcessExecState;
  rt::Error Error;
  std::vector<uint8_t> MD5Sum;

  // Times as nanoseconds (0 for the zero time), the exit code cut to its low 32 bits, errors as
  // their texts.
  orvantaagentcontroller::ScriptLogData ToAdditionalInfoScriptLogData() const;
};

// The result of a scan. `OutPath` names the scan's output file.
struct YaraScanResult {
  rt::SysTime StartTime{};
  rt::SysTime EndTime{};
  rt::Error Error;
  std::string OutPath;

  orvantaagentcontroller::YaraLogData ToAdditionalInfoScriptLogData() const;
};

// What the result uploader is given beside the file's path.
struct UploadResultData {
  std::string UploadEndpoint;
  orvantaagentcontroller::FileUploadMetadata UploadMetadata;
};

// Uploads a job's or the diagnostics' result; the scheduled jobs and the diagnostics share it.
class ResultUploader {
 public:
  virtual ~ResultUploader() = default;
  // Uploads the file at `path` (none when empty) with the metadata to data.UploadEndpoint.
  virtual rt::Error UploadResult(const rt::Context& ctx, const std::string& path,
                                 const UploadResultData& data) = 0;
};

class YaraManager {
 public:
  virtual ~YaraManager() = default;
  // Runs one scan with the rule files (by file ID) and reports its output file in OutPath.
  virtual YaraScanResult Scan(const rt::Context& ctx,
                              const std::map<int64_t, FileMetadata>& rules) = 0;
};

std::string ToString(const ScheduleEntry& v);
std::string ToString(const std::optional<ScheduleScriptJob>& v);
std::string ToString(const std::optional<ScheduleYaraJob>& v);
std::string ToString(const FileExecuteData& v);
std::string ToString(const FileMetadata& v);
std::string ToString(const YaraData& v);
std::string ToString(const ProcessExecState& v);
std::string ToString(const ProcessExecContext& v);
std::string ToString(const YaraScanResult& v);

// A controller-given file name made safe to use inside a directory of our own: the text after
// its last "/" or "\", without NUL and control bytes, at most 128 bytes; "", "." and ".." become
// "_". It can name nothing outside the directory it is joined to.
std::string SafeBaseName(std::string_view name);

// Creates a job's output file that must not exist yet (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and
// returns its descriptor for writing. Script executors create OutputFilePath with it. Fails with
// "create output file %s: %w".
rt::Result<int> CreateOutputFile(const std::string& path);

}  // namespace agent

// Durations are stored as signed 64-bit nanoseconds (0 is empty).
template <>
struct jsonx::Codec<std::chrono::nanoseconds> {
  static Json Write(const std::chrono::nanoseconds& d) { return Json(d.count()); }
  static rt::Error Read(const Json& j, std::chrono::nanoseconds& d);
  static bool Empty(const std::chrono::nanoseconds& d) { return d.count() == 0; }
};

template <>
struct jsonx::Fields<agent::FileMetadata> {
  using T = agent::FileMetadata;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::ID, OmitEmpty), Field("name", &T::Name, OmitEmpty),
                      Field("is_absolute", &T::IsAbsolute, OmitEmpty),
                      Field("dir", &T::DirName, OmitEmpty), Field("md5_sum", &T::MD5Sum));
};

template <>
struct jsonx::Fields<agent::FileExecuteData> {
  using T = agent::FileExecuteData;
  static constexpr auto fields = std::make_tuple(
      Field("file_metadata", &T::FileMetadata), Field("shell_cmds", &T::ShellCmd, OmitEmpty),
      Field("script_args", &T::ScriptArgs, OmitEmpty), Field("timeout", &T::Timeout, OmitEmpty),
      Field("res_upload_endpoint", &T::ResultUploadEndpoint, OmitEmpty),
      Field("-", &T::OutputFilePath, OmitEmpty));
};

template <>
struct jsonx::Fields<agent::ScheduleScriptJob> {
  static constexpr auto fields =
      std::make_tuple(Field("exec_data", &agent::ScheduleScriptJob::FileExecData));
};

template <>
struct jsonx::Fields<agent::YaraData> {
  using T = agent::YaraData;
  static constexpr auto fields =
      std::make_tuple(Field("rules_metadatas", &T::RuleFilesMeta, OmitEmpty),
                      Field("res_upload_endpoint", &T::ResultUploadEndpoint, OmitEmpty));
};

template <>
struct jsonx::Fields<agent::ScheduleYaraJob> {
  static constexpr auto fields =
      std::make_tuple(Field("yara_data", &agent::ScheduleYaraJob::YaraData));
};

template <>
struct jsonx::Fields<agent::ScheduleEntry> {
  using T = agent::ScheduleEntry;
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID, OmitEmpty), Field("version", &T::Version, OmitEmpty),
      Field("spec", &T::Spec, OmitEmpty), Field("loc", &T::Location, OmitEmpty),
      Field("asd", &T::AllowedStartupDelay, OmitEmpty), Field("rep", &T::Repeating, OmitEmpty),
      Field("JobType", &T::JobType), Field("script_job", &T::ScriptJob, OmitEmpty),
      Field("yara_job", &T::YaraJob, OmitEmpty));
};
