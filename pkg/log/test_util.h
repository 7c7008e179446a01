// Helpers for this folder's tests: file modes and gzip members read back with the system's gzip.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tests/support/process.h"

namespace logging::testing {

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Decompresses with the system's gzip; `ok` is false when gzip rejects the file.
inline std::string Gunzip(const std::string& path, bool* ok) {
  auto r = testsupport::Shell("gzip -dc '" + path + "' 2>/dev/null");
  *ok = r.status == 0;
  return r.output;
}

}  // namespace logging::testing
