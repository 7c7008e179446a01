/*
 * Builds the one-line log text of the job-result records. Each overload prints its own plain
 * fields and calls ToString for the records nested in it, so the text of an upload's metadata is
 * put together from the inside out. Optional records pass through Opt first. Strings are inserted
 * unescaped, so the result is for reading, not for parsing.
 */
#include "cloudintf/orvanta-agent-controller/jobresult.h"

#include <fmt/format.h>

namespace orvantaagentcontroller {
namespace {

// A byte string as a log value: its bytes in decimal inside brackets.
std::string Bytes(const std::vector<uint8_t>& b) { return fmt::format("[{}]", fmt::join(b, " ")); }

// T needs a ToString overload of its own, chosen by the type inside the optional.
template <typename T>
std::string Opt(const std::optional<T>& v) {
  return v ? ToString(*v) : "<nil>";
}

}  // namespace

// Doubled braces are fmt's escape for a literal one. A default record gives "{Status: StartTime:0
// EndTime:0 ExitCode:0 ExecError:}".
std::string ToString(const ProcessState& v) {
  return fmt::format("{{Status:{} StartTime:{} EndTime:{} ExitCode:{} ExecError:{}}}",
                     ToString(v.Status), v.StartTime, v.EndTime, v.ExitCode, v.ExecError);
}

// The digest appears as decimal bytes, not hex: 0x01 0xab prints as [1 171].
std::string ToString(const ScriptLogData& v) {
  return fmt::format("{{FileMD5:{} ProcessState:{} Status:{} Error:{}}}", Bytes(v.FileMD5),
                     ToString(v.ProcessState), ToString(v.Status), v.Error);
}

std::string ToString(const YaraLogData& v) {
  return fmt::format("{{StartTime:{} EndTime:{} Error:{}}}", v.StartTime, v.EndTime, v.Error);
}

std::string ToString(const ScheduleLogData& v) {
  return fmt::format(
      "{{ScheduleID:{} ScheduledTime:{} ScheduleVersion:{} ScheduleType:{} ScriptLogData:{} "
      "YaraLogData:{}}}",
      v.ScheduleID, v.ScheduledTime, v.ScheduleVersion, v.ScheduleType, Opt(v.ScriptLogData),
      Opt(v.YaraLogData));
}

// No paths give "{Paths:[]}".
std::string ToString(const GenericPullData& v) {
  return fmt::format("{{Paths:[{}]}}", fmt::join(v.Paths, " "));
}

std::string ToString(const FileUploadMetadata& v) {
  return fmt::format(
      "{{UploadType:{} ScriptLogData:{} YaraLogData:{} ScheduleLogData:{} GenericPullData:{}}}",
      v.UploadType, Opt(v.ScriptLogData), Opt(v.YaraLogData), Opt(v.ScheduleLogData),
      Opt(v.GenericPullData));
}

}  // namespace orvantaagentcontroller
