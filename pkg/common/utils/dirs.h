// Directories that hold the agent's own files (data, logs, run-time data, diagnostics copies).
//
// They are created owner-only from the start, never widened later. A directory that is a symbolic
// link is refused rather than followed: a link planted where the agent keeps its files would send
// them, and what it later reads back, wherever the link points. Parent directories are resolved as
// the system resolves them (/var/run is a link on Debian); only the directory itself is judged.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/rt/error.h"

namespace utils {

// "is a symbolic link", wrapped with the directory that was refused.
const rt::Error& ErrSymlinkedDir();

// Creates `path` and every missing parent with `mode` (less the umask). An existing `path` must
// be a directory itself, not a link to one; existing directories keep their mode.
// Failure: "mkdir <path>: <reason>" for the directory that could not be had.
rt::Error MkdirAll(const std::string& path, mode_t mode);

// Makes sure the existing directory `path` is private to `owner`: a symbolic link, anything but a
// directory and a directory of another owner are refused ("<path>: ..."); a directory that group
// or others may write to is tightened to owner-only. Judged on the opened directory, so a swap of
// the path meanwhile changes nothing.
rt::Error SecurePrivateDir(const std::string& path, uid_t owner);

}  // namespace utils
