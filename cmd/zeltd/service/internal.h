// Helpers of the service shell that its tests reach directly.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "pkg/rt/error.h"

namespace service::internal {

// RFC 3339 with seconds and a numeric offset: "2024-05-28T10:18:03+05:30", "Z" for UTC.
// `local` holds the broken-down local time, `gmtoff` its offset east of UTC in seconds.
std::string FormatRFC3339(const std::tm& local, long gmtoff);
// The current local time in that form.
std::string LocalTimeRFC3339(std::chrono::system_clock::time_point t);

// Creates `path` and every missing parent with `mode`; existing directories are left as they are.
// Failure: "mkdir <path>: <reason>" for the directory that could not be made.
rt::Error MkdirAll(const std::string& path, unsigned mode);

}  // namespace service::internal
