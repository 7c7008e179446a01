/*
 * Turns job records into other forms: one-line text through a family of ToString overloads that
 * call each other from the schedule entry down to file metadata, and the controller's log records
 * through the two ToAdditionalInfoScriptLogData methods. The enum texts come from tables indexed
 * by enumerator value. Beside these stand the helpers for output files, which derive a file name
 * and create the file, and the JSON reader for durations.
 */
#include "pkg/agent/jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "pkg/common/cron/expression.h"
#include "pkg/common/utils/helpers.h"

namespace agent {

namespace oac = orvantaagentcontroller;

namespace {

// N is taken from the table, so a longer table widens the range by itself. A value outside it,
// negative ones included, is printed as its number: 7 with a table of three gives "7".
template <typename E, size_t N>
std::string EnumText(E v, const char* const (&names)[N]) {
  const auto i = static_cast<int64_t>(v);
  if (i >= 0 && static_cast<size_t>(i) < N) return names[i];
  return std::to_string(i);
}

// In these tables the position is the enumerator's value, so entries must keep the enum's order
// and new ones go where their value says.
constexpr const char* kScheduleTypes[] = {"SCHEDULE_TYPE_NONE", "SCHEDULE_TYPE_FILE_EXEC",
                                          "SCHEDULE_TYPE_YARA_SCAN"};
constexpr const char* kProcessExecStatuses[] = {
    "PROCESS_EXEC_STATUS_NONE", "PROCESS_EXEC_STATUS_COMPLETED",
    "PROCESS_EXEC_STATUS_GENERIC_ERROR", "PROCESS_EXEC_STATUS_TIMEDOUT",
    "PROCESS_EXEC_STATUS_SHUTDOWN"};
constexpr const char* kFileExecuteRespStatuses[] = {"FILE_EXECUTE_RESP_STATUS_NONE",
                                                    "FILE_EXECUTE_RESP_STATUS_SUCCESS",
                                                    "FILE_EXECUTE_RESP_STATUS_GENERIC_ERROR",
                                                    "FILE_EXECUTE_RESP_STATUS_VALIDATION_ERROR",
                                                    "FILE_EXECUTE_RESP_STATUS_FILE_NOT_FOUND",
                                                    "FILE_EXECUTE_RESP_STATUS_MD5_MISMATCH",
                                                    "FILE_EXECUTE_RESP_STATUS_COMMAND_NOT_FOUND",
                                                    "FILE_EXECUTE_RESP_STATUS_EXEC_ERROR",
                                                    "FILE_EXECUTE_RESP_STATUS_OUT_UPLOAD_ERROR"};
// Serves both ways, as the text of a type and as the directory name looked up for it. The bounds 6
// and 5 in the three functions that depend on this list are written out, so they must change with
// it.
constexpr const char* kFileResultTypes[] = {
    "", "term_log", "script_log", "diagnostics", "schedule_log", "yara_log"};

std::string Time(rt::SysTime t) {
  // Looked up on the first call and kept for the life of the process.
  static const cron::Location local = cron::LocalLocation();
  return cron::FormatRFC3339(t, local);
}

std::string ErrText(const rt::Error& e) { return e ? e.text() : "<nil>"; }

// Elements are joined by spaces without quoting: {"a", "b c"} gives "[a b c]", so the text cannot
// be split back reliably.
std::string List(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::string Hex(const std::vector<uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

std::string ToString(ScheduleType v) { return EnumText(v, kScheduleTypes); }
std::string ToString(ProcessExecStatus v) { return EnumText(v, kProcessExecStatuses); }
std::string ToString(FileExecuteRespStatus v) { return EnumText(v, kFileExecuteRespStatuses); }

// Unlike the other enums, a value out of range gives an empty text here and not its number.
std::string ToString(FileResultType v) {
  const auto i = static_cast<int>(v);
  return i >= 0 && i < 6 ? kFileResultTypes[i] : "";
}

// Starts at 1 because entry 0 is the empty text; an empty or unknown name ends as None. The match
// is exact, case included.
FileResultType GetFileResultTypeFromDir(std::string_view dir) {
  for (int i = 1; i < 6; ++i) {
    if (dir == kFileResultTypes[i]) return static_cast<FileResultType>(i);
  }
  return FileResultType::None;
}

bool IsLocalDir(FileResultType v) {
  const auto i = static_cast<int>(v);
  return i >= 1 && i <= 5;
}

// Files in one of the five result directories keep their plain name. Elsewhere the ID goes in
// front, so two files of the same name but different IDs stay apart: ID 7 and "run.sh" give
// "7-run.sh".
std::string FileMetadata::GenerateFileName() const {
  if (IsLocalDir(GetFileResultTypeFromDir(DirName))) return Name;
  return rt::Sprintf("%d-%s", ID, Name);
}

oac::ScriptLogData ProcessExecContext::ToAdditionalInfoScriptLogData() const {
  oac::ScriptLogData out;
  out.FileMD5 = MD5Sum;
  // Only the low 8 bits of the status survive: 257 would arrive as 1 and -1 as 255.
  out.ProcessState.Status = static_cast<oac::ProcessExecStatus>(
      static_cast<uint8_t>(static_cast<int32_t>(ProcessExecState.Status)));
  out.ProcessState.StartTime = utils::UnixNano(ProcessExecState.StartTime);
  out.ProcessState.EndTime = utils::UnixNano(ProcessExecState.EndTime);
  // Keeps the low 32 bits and reads them as signed: -1 stays -1, while 4294967297 would become 1.
  out.ProcessState.ExitCode =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ProcessExecState.ExitCode)));
  // An unset error is sent as an empty string; the "<nil>" of ErrText is for the ToString texts
  // only.
  out.ProcessState.ExecError = ProcessExecState.ExecError ? ProcessExecState.ExecError.text() : "";
  out.Status =
      static_cast<oac::FileExecuteRespStatus>(static_cast<uint8_t>(static_cast<int32_t>(Status)));
  out.Error = Error ? Error.text() : "";
  return out;
}

oac::YaraLogData YaraScanResult::ToAdditionalInfoScriptLogData() const {
  oac::YaraLogData out;
  out.StartTime = utils::UnixNano(StartTime);
  out.EndTime = utils::UnixNano(EndTime);
  out.Error = Error ? Error.text() : "";
  return out;
}

std::string ToString(const ScheduleEntry& v) {
  return rt::Sprintf(
      "ID:[%d] Version:[%d] Spec:[%s] Location:[%s] AllowedStartupDelay:[%s] Repeating:[%t] "
      "JobType:[%s] ScriptJob:[%s] YaraJob:[%s]",
      v.ID, v.Version, v.Spec, v.Location, cron::DurationString(v.AllowedStartupDelay), v.Repeating,
      ToString(v.JobType), ToString(v.ScriptJob), ToString(v.YaraJob));
}

std::string ToString(const std::optional<ScheduleScriptJob>& v) {
  return v ? rt::Sprintf("FileExecData:[%s]", ToString(v->FileExecData)) : "<nil>";
}

std::string ToString(const std::optional<ScheduleYaraJob>& v) {
  return v ? rt::Sprintf("YaraData:[%s]", ToString(v->YaraData)) : "<nil>";
}

// ShellCmd and ScriptArgs have no brackets in the format because List() adds its own.
std::string ToString(const FileExecuteData& v) {
  return rt::Sprintf(
      "FileMetadata:[%s] ShellCmd:%s ScriptArgs:%s Timeout:[%s] ResultUploadEndpoint:[%s]",
      ToString(v.FileMetadata), List(v.ShellCmd), List(v.ScriptArgs),
      cron::DurationString(v.Timeout), v.ResultUploadEndpoint);
}

std::string ToString(const FileMetadata& v) {
  return rt::Sprintf("ID:[%d] Name:[%s] IsAbsolute:[%t] DirName:[%s] MD5Sum:[%s]", v.ID, v.Name,
                     v.IsAbsolute, v.DirName, Hex(v.MD5Sum));
}

std::string ToString(const YaraData& v) {
  // std::map already holds the IDs in ascending order.
  std::string rules = "map[";
  bool first = true;
  // Rules 3 and 5 come out as "map[3:ID:[3] ... 5:ID:[5] ...]", with a space before each entry but
  // the first.
  for (const auto& [id, meta] : v.RuleFilesMeta) {
    rules += (first ? "" : " ") + std::to_string(id) + ":" + ToString(meta);
    first = false;
  }
  rules += "]";
  return rt::Sprintf("RuleFilesMeta:%s ResultUploadEndpoint:[%s]", rules, v.ResultUploadEndpoint);
}

std::string ToString(const ProcessExecState& v) {
  return rt::Sprintf("Status:[%s] ExitCode:[%d] StartTime:[%s] Endtime:[%s] ExecError:[%s]",
                     ToString(v.Status), v.ExitCode, Time(v.StartTime), Time(v.EndTime),
                     ErrText(v.ExecError));
}

std::string ToString(const ProcessExecContext& v) {
  return rt::Sprintf("Status:[%s] ProcessExecState:[%s] Error:[%s]", ToString(v.Status),
                     ToString(v.ProcessExecState), ErrText(v.Error));
}

std::string ToString(const YaraScanResult& v) {
  return rt::Sprintf("StartTime:[%s] EndTime:[%s] Error:[%s]", Time(v.StartTime), Time(v.EndTime),
                     ErrText(v.Error));
}

// Reduces a name to its last path component, cutting at both kinds of slash, drops control bytes
// and keeps at most 128 bytes. "a/b\c.txt" gives "c.txt", and "dir/" leaves nothing and gives "_".
// The limit counts bytes, so a multi-byte character at the end can be cut.
std::string SafeBaseName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and be dropped as control bytes
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (out.size() == 128) break;
    out.push_back(c);
  }
  // Tested after the filtering, since dropping a control byte from between two dots can itself
  // produce "..".
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

// Fails if the path already exists, even as a dangling symlink, so an existing file is never
// truncated. The descriptor belongs to the caller, is closed on exec, and the file is open to its
// owner only.
rt::Result<int> CreateOutputFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return rt::Errorf("create output file %s: %w", path, rt::OsError("open", path, errno));
  return fd;
}

}  // namespace agent

rt::Error jsonx::Codec<std::chrono::nanoseconds>::Read(const Json& j, std::chrono::nanoseconds& d) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The unsigned case is checked first because get<int64_t>() would convert a larger value without
  // an error: 9223372036854775808 is refused here. Fractions and strings are refused too, negative
  // integers pass, and on failure d keeps its value.
  if (!j.is_number_integer() || (j.is_number_unsigned() && j.get<uint64_t>() > kMax)) {
    return rt::Errorf("want a duration in nanoseconds (int64), got %s", jsonx::Dump(j));
  }
  d = std::chrono::nanoseconds(j.get<int64_t>());
  return {};
}
