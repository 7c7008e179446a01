// The posture record of the encrypted store's posture record context: when network access is to
// be blocked and the addresses that stay allowed or blocked then. Nothing in this build reads or
// writes it; the store relies only on its JSON form and on the empty record as the value before
// anything is stored. Every member is written under its own name and left out when empty.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/common/jsonx/jsonx.h"

namespace posture {

struct Data {
  int64_t NetAccessBlockAt = 0;
  std::vector<std::string> AllowedIPs;
  std::vector<std::string> BlockedIPs;
  bool operator==(const Data&) const = default;
};

}  // namespace posture

template <>
struct jsonx::Fields<posture::Data> {
  using T = posture::Data;
  static constexpr auto fields =
      std::make_tuple(Field("NetAccessBlockAt", &T::NetAccessBlockAt, OmitEmpty),
                      Field("AllowedIPs", &T::AllowedIPs, OmitEmpty),
                      Field("BlockedIPs", &T::BlockedIPs, OmitEmpty));
};
