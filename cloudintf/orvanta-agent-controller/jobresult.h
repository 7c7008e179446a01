// Job-result records that the scheduled jobs fill for upload, and the upload's metadata record.
// Times are signed 64-bit nanoseconds since 1970 (0 for none); byte strings go out as base64.
// Their log text is the record with its field names ("{Status:completed StartTime:0 ...}"),
// enumerations by their text, an absent optional record as <nil>.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloudintf/orvanta-agent-controller/codes.h"
#include "cloudintf/orvanta-common/common.h"
#include "pkg/common/jsonx/jsonx.h"

namespace orvantaagentcontroller {

// The outcome of one process run, nested in ScriptLogData.
struct ProcessState {
  // Starts at 0, which is no enumerator, so an unset status differs from Completed (1) and logs as
  // an empty text.
  ProcessExecStatus Status{};
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int32_t ExitCode = 0;
  std::string ExecError;
};

struct ScriptLogData {
  // Raw digest bytes, not a hex string.
  std::vector<uint8_t> FileMD5;
  // The type is written with its namespace because the member has the same name, which hides the
  // type inside this struct.
  orvantaagentcontroller::ProcessState ProcessState;
  // Separate from ProcessState.Status: this one also covers failures outside the process itself,
  // such as Md5Mismatch or OutUploadError.
  FileExecuteRespStatus Status{};
  std::string Error;
};

struct YaraLogData {
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Error;
};

// One scheduled run, with the log of a script, of a YARA scan, or neither; nothing here enforces
// that only one is set.
struct ScheduleLogData {
  int64_t ScheduleID = 0;
  int64_t ScheduledTime = 0;
  int64_t ScheduleVersion = 0;
  orvantacommon::ScheduleType ScheduleType;
  std::optional<orvantaagentcontroller::ScriptLogData> ScriptLogData;
  std::optional<orvantaagentcontroller::YaraLogData> YaraLogData;
};

struct GenericPullData {
  std::vector<std::string> Paths;
};

// The struct does not tie UploadType to the optional records, so whoever fills it must keep them
// consistent.
struct FileUploadMetadata {
  orvantacommon::FileType UploadType;
  std::optional<orvantaagentcontroller::ScriptLogData> ScriptLogData;
  std::optional<orvantaagentcontroller::YaraLogData> YaraLogData;
  std::optional<orvantaagentcontroller::ScheduleLogData> ScheduleLogData;
  std::optional<orvantaagentcontroller::GenericPullData> GenericPullData;
};

// Overloads are chosen by static type, and Opt in jobresult.cpp relies on that: a new record held
// in an optional needs its own overload here.
std::string ToString(const ProcessState& v);
std::string ToString(const ScriptLogData& v);
std::string ToString(const YaraLogData& v);
std::string ToString(const ScheduleLogData& v);
std::string ToString(const GenericPullData& v);
std::string ToString(const FileUploadMetadata& v);

}  // namespace orvantaagentcontroller

namespace jsonx {
namespace oac = orvantaagentcontroller;

// Each specialisation maps members to JSON keys. The keys are the upload's format, so a member can
// be renamed freely but a key cannot.
template <>
struct Fields<oac::ProcessState> {
  using T = oac::ProcessState;
  // Status and exit code lack OmitEmpty, so an exit code of 0 is still written and can be told
  // from a missing one.
  static constexpr auto fields =
      std::make_tuple(Field("status", &T::Status), Field("start_time", &T::StartTime, OmitEmpty),
                      Field("end_time", &T::EndTime, OmitEmpty), Field("exit_code", &T::ExitCode),
                      Field("exec_error", &T::ExecError, OmitEmpty));
};

template <>
struct Fields<oac::ScriptLogData> {
  using T = oac::ScriptLogData;
  // The process state is written even if no process ran, then with status 0 and exit code 0. The
  // outer status is dropped at 0, which loses nothing because its enumerators start at 1.
  static constexpr auto fields = std::make_tuple(
      Field("file_md5", &T::FileMD5, OmitEmpty), Field("process_state", &T::ProcessState),
      Field("status", &T::Status, OmitEmpty), Field("error", &T::Error, OmitEmpty));
};

template <>
struct Fields<oac::YaraLogData> {
  using T = oac::YaraLogData;
  // A time of 0 means none, so its key is left out.
  static constexpr auto fields = std::make_tuple(Field("start_time", &T::StartTime, OmitEmpty),
                                                 Field("end_time", &T::EndTime, OmitEmpty),
                                                 Field("error", &T::Error, OmitEmpty));
};

template <>
struct Fields<oac::ScheduleLogData> {
  using T = oac::ScheduleLogData;
  // The first key is "scheduled_id" although the member is ScheduleID; a reader must look for
  // exactly that spelling.
  static constexpr auto fields =
      std::make_tuple(Field("scheduled_id", &T::ScheduleID, OmitEmpty),
                      Field("scheduled_time", &T::ScheduledTime, OmitEmpty),
                      Field("schedule_version", &T::ScheduleVersion, OmitEmpty),
                      Field("schedule_type", &T::ScheduleType, OmitEmpty),
                      Field("script_log", &T::ScriptLogData, OmitEmpty),
                      Field("yara_log", &T::YaraLogData, OmitEmpty));
};

template <>
struct Fields<oac::GenericPullData> {
  using T = oac::GenericPullData;
  static constexpr auto fields = std::make_tuple(Field("paths", &T::Paths, OmitEmpty));
};

template <>
struct Fields<oac::FileUploadMetadata> {
  using T = oac::FileUploadMetadata;
  // The script_log and yara_log keys also occur inside schedule_log, so a reader has to tell them
  // apart by nesting level.
  static constexpr auto fields =
      std::make_tuple(Field("upload_type", &T::UploadType, OmitEmpty),
                      Field("script_log", &T::ScriptLogData, OmitEmpty),
                      Field("yara_log", &T::YaraLogData, OmitEmpty),
                      Field("schedule_log", &T::ScheduleLogData, OmitEmpty),
                      Field("generic_pull", &T::GenericPullData, OmitEmpty));
};

}  // namespace jsonx
