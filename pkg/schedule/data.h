// The schedule record of the encrypted store's schedule record context, and the interface the
// schedule manager keeps it through. The entries' own record (StoredEntry, manager.h) belongs to
// the manager; the store keeps each entry's JSON as it stands, under its identifier in decimal,
// so that one entry that no longer reads is dropped alone.
//
// Thread-safety: plain values. DataStore implementations say their own.
#pragma once

#include <cstdint>
#include <map>

#include "pkg/common/jsonx/jsonx.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace schedule {

struct Data {
  std::map<int64_t, jsonx::Json> Entries;
};

class DataStore {
 public:
  virtual ~DataStore() = default;
  virtual rt::Error DeleteScheduleData(const rt::Context& ctx) = 0;
  virtual rt::Result<Data> GetScheduleData(const rt::Context& ctx) = 0;
  virtual rt::Error SetScheduleData(const rt::Context& ctx, Data data) = 0;
};

}  // namespace schedule

template <>
struct jsonx::Fields<schedule::Data> {
  static constexpr auto fields = std::make_tuple(Field("Entries", &schedule::Data::Entries));
};
