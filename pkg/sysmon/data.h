// The system-monitor record of the encrypted store's system-monitor record context: the hash of
// the monitor's configuration, whether it was altered, the configurations the cloud sent and the
// alerts raised. Nothing in this build reads or writes it; the store relies only on its JSON form
// and on the empty record as the value before anything is stored. Every member is always written
// under its own name; an empty list is written as null.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/jsonx/jsonx.h"

namespace sysmon {

struct cloudConfig {
  int64_t ID = 0;
  std::string Fullpath;
  bool operator==(const cloudConfig&) const = default;
};

struct Alerts {
  bool RebootReq = false;
  bool BadSvc = false;
  bool BadConfig = false;
  bool operator==(const Alerts&) const = default;
};

struct Data {
  std::string ConfigHash;
  bool ConfAltered = false;
  std::vector<cloudConfig> CloudConfs;
  Alerts AlertState;
  bool operator==(const Data&) const = default;
};

}  // namespace sysmon

template <>
struct jsonx::Fields<sysmon::cloudConfig> {
  using T = sysmon::cloudConfig;
  static constexpr auto fields =
      std::make_tuple(Field("ID", &T::ID), Field("Fullpath", &T::Fullpath));
};

template <>
struct jsonx::Fields<sysmon::Alerts> {
  using T = sysmon::Alerts;
  static constexpr auto fields =
      std::make_tuple(Field("RebootReq", &T::RebootReq), Field("BadSvc", &T::BadSvc),
                      Field("BadConfig", &T::BadConfig));
};

template <>
struct jsonx::Fields<sysmon::Data> {
  using T = sysmon::Data;
  static constexpr auto fields =
      std::make_tuple(Field("ConfigHash", &T::ConfigHash), Field("ConfAltered", &T::ConfAltered),
                      Field("CloudConfs", &T::CloudConfs), Field("AlertState", &T::AlertState));
};
