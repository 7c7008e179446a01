// Copies of files, directory trees and symbolic links.
//
// Only regular files are copied as files: a pipe, device or socket is refused with
// ErrNotRegularFile before anything is created, and is opened without blocking (O_NONBLOCK) so a
// FIFO without a writer cannot hang the copy. CopyFile and CopyDirectory never follow a symbolic
// link at their source, and CopyFile none at its destination (OSCopy re-creates links instead). A
// copy onto the source itself is refused rather than truncating it. A file copy that fails part-way
// removes its destination; a directory copy keeps the entries it finished before the failure.
//
// Permissions, times and owners are not carried over: what is copied is private, so files are
// created 0600 and directories 0700 (an existing destination file is tightened to owner-only), and
// a destination directory that is a symbolic link is refused (see MkdirAll).
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>

#include "pkg/rt/error.h"

namespace utils {

// "not a regular file", wrapped with the path that was refused.
const rt::Error& ErrNotRegularFile();

// Copies `src` by its own type (not following a link): a symbolic link with CopySymLink, a
// directory with CopyDirectory, anything else with CopyFile.
// Failures: "src stat: %w", "copy symlink: %w", "copy dir: %w", "copy file: %w".
rt::Error OSCopy(const std::string& src, const std::string& dst);

// Creates or truncates `dst` with the bytes of the regular file `src`.
// Failures: "open src: %w", "create dst: %w", "copy: %w", "close dst: %w".
rt::Error CopyFile(const std::string& src, const std::string& dst);

// Creates `dst` with missing parents, then OSCopy of each entry of `src` in name order.
// Failures: "read src dir: %w", "create dst dir: %w", "os copy: %w".
rt::Error CopyDirectory(const std::string& src, const std::string& dst);

// Creates a symbolic link at `dst` with the target text of the link `src`, unresolved.
// Failures: "readlink: %w", "creat symlink: %w".
rt::Error CopySymLink(const std::string& src, const std::string& dst);

}  // namespace utils
