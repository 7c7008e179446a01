// A log file that rotates itself by size.
//
// Before a write that would take the file past its limit (strictly more than `max_file_size`
// bytes), the file F is rotated: generations F.1.gz, F.2.gz ... shift up by one, those numbered
// `max_rotated_files` or more are deleted, and F is gzip-compressed into F.1.gz; the write then
// goes to a new, empty F. A line longer than the limit is written whole into a fresh file. The
// size is counted, not queried: the size at open plus every length handed to Write.
//
// Files in F's directory named F.<anything>.gz whose <anything> is not a decimal number are never
// touched. Files are created 0600, an existing log is tightened to owner-only when opened, and a
// log path that is a symbolic link is refused.
//
// Thread-safety: none; one caller at a time (Logger holds its lock around Write).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/rt/error.h"

namespace logging {

class RotatingFileWriter {
 public:
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes all of `data`, rotating first when needed. When the rotation or the reopen fails,
  // nothing is written, the current file stays in use and the next write tries again; errors
  // are "rotate files: %w" and "create new file: %w".
  rt::Result<size_t> Write(std::string_view data);
  // From now on writes append without rotating: the process is ending, and a rotation cut short
  // by the exit would leave a stray temporary file behind.
  void StopRotating() { rotating_ = false; }
  // Closes the file; "invalid argument" when it is already closed.
  rt::Error Close();

  const std::string& path() const { return file_path_; }
  int64_t size() const { return file_size_; }

 private:
  friend rt::Result<std::unique_ptr<RotatingFileWriter>> NewRotatingFileWriter(const std::string&,
                                                                               int64_t, int);
  RotatingFileWriter(std::string path, int64_t max_file_size, int max_rotated_files, int fd,
                     int64_t size);

  std::string file_path_;
  int64_t max_file_size_;
  int max_rotated_files_;
  int fd_;
  int64_t file_size_;
  bool rotating_ = true;
};

// Opens (creating when missing, appending) `path`. Errors: "open file: %w", "stat file: %w".
rt::Result<std::unique_ptr<RotatingFileWriter>> NewRotatingFileWriter(const std::string& path,
                                                                      int64_t max_file_size,
                                                                      int max_rotated_files);

}  // namespace logging
