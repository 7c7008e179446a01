// Tar archives of a directory, plain or gzip-compressed, and gzip of one file.
//
// The archive holds one entry per file-system entry below the directory and one for the
// directory itself, in the order of a depth-first walk that visits a directory before its
// entries and takes the entries of each directory in name order; symbolic links are stored,
// never followed. Names are relative to the directory with a leading "/": "/" for the directory
// itself, "/sub/" for a directory, "/sub/a.log" for a file. Headers carry the permission bits,
// owner, size, modification time (whole seconds) and type; a link carries its target text;
// only regular files have contents. Entries are written in ustar form, with a pax extended
// header for what ustar cannot hold (long or non-ASCII names, sizes from 8 GiB).
//
// A regular file is archived as it was when opened: bytes appended later are not taken, and a
// file that shrinks meanwhile fails the archive. Pipes and devices get a header only and are
// never opened. Gzip streams are one member at the default level, without file name or time.
//
// Thread-safety: free functions without shared state; a Writer is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "pkg/rt/error.h"

namespace utils {

// A sink for bytes. Write takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual rt::Error Write(std::string_view data) = 0;
};

// Writes the tar stream of `dir` (which must be a directory) into `out`, end-of-archive blocks
// included. Failures: "filepath walk: %w", "tar fill header: %w", "tar write header: %w",
// "file open: %w", "file copy to tar: %w".
rt::Error CreateTarballForDir(const std::string& dir, Writer& out);

// Writes the gzip-compressed tar stream of `dir` into a new file at `tarball`: created
// exclusively (an existing file or link there is an error, never followed), mode 0600. On any
// failure the file is removed again. Failures: "create file: %w", "create tarball: %w",
// "close file: %w".
rt::Error CreateCompressedTarballForDir(const std::string& dir, const std::string& tarball);

// Writes the gzip compression of the regular file `src` to `dst` (created 0600 or truncated, an
// existing one tightened to owner-only before anything is written; a destination that is a link,
// not a regular file, or `src` itself is refused untouched). A failure after `dst` was emptied
// removes it. Failures: "open src: %w", "create dst: %w", "copy: %w", "close dst: %w".
rt::Error GzipFile(const std::string& src, const std::string& dst);

}  // namespace utils
