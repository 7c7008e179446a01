// Enumerations and records shared by the controller's services: the text types that name actions,
// file uploads and schedules, and the controller's action record.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/common/jsonx/jsonx.h"

namespace orvantacommon {

// Text enumerations: each prints as its own text. The controller may send values beyond those
// named here; they are carried through unchanged.
using ActionType = std::string;
using ActionStatus = std::string;
using FileType = std::string;
using ScheduleType = std::string;

inline const FileType kFileTypeDiagnostics = "diagnostics";
inline const FileType kFileTypeScheduleLog = "schedule_log";
inline const ScheduleType kScheduleTypeFileExec = "file_exec";
inline const ScheduleType kScheduleTypeYaraScan = "yara_scan";

struct Action {
  int64_t ID = 0;
  orvantacommon::ActionType ActionType;
  orvantacommon::ActionStatus Status;
  std::map<std::string, std::string> AdditionalInfo;
};

// "{ID:%d ActionType:%s Status:%s AdditionalInfo:map[k:v ...]}"
std::string ToString(const Action& a);

// A map in its log form: "map[k1:v1 k2:v2]", keys in order.
std::string MapString(const std::map<std::string, std::string>& m);

}  // namespace orvantacommon

template <>
struct jsonx::Fields<orvantacommon::Action> {
  using T = orvantacommon::Action;
  static constexpr auto fields =
      std::make_tuple(jsonx::Field("id", &T::ID), jsonx::Field("action_type", &T::ActionType),
                      jsonx::Field("status", &T::Status, jsonx::OmitEmpty),
                      jsonx::Field("additional_info", &T::AdditionalInfo, jsonx::OmitEmpty));
};
