// Durations and times in the texts of the tunnel's log lines.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>

#include "pkg/rt/timer.h"

namespace tunnel::common::utils {

// Hours, minutes and seconds with unit letters, largest unit first, leading zero units left
// out, seconds with up to nine decimals ("1h0m5.25s", "4m59.5s", "0s"); below one second in
// ms, µs or ns ("1.5ms").
std::string DurationString(std::chrono::nanoseconds d);

// UTC in RFC 3339 form to the second ("2025-03-14T09:26:53Z").
std::string RFC3339UTC(rt::SysTime t);

}  // namespace tunnel::common::utils
