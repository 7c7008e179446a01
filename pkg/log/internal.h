// Internals of the logging package shared by its sources and tests: the package's texts and the
// steps behind the public calls. Not for other folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/log/log.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"

namespace logging::detail {

// Every text this package writes or returns.
namespace text {
inline constexpr std::string_view kLine = "%s|%s UTC| %s\n";
inline constexpr std::string_view kWriteFailed = "Failed to write to log, %v\n";
inline constexpr std::string_view kUnknownLevel = "unknown";

inline constexpr std::string_view kSetupStderr = "setup stderr: %w";
inline constexpr std::string_view kNewLogger = "new logger: %w";
inline constexpr std::string_view kNewRotatingFile = "new rotating file: %w";
inline constexpr std::string_view kOpenFile = "open file: %w";
inline constexpr std::string_view kStatFile = "stat file: %w";
inline constexpr std::string_view kRotateFiles = "rotate files: %w";
inline constexpr std::string_view kCreateNewFile = "create new file: %w";
inline constexpr std::string_view kRedirectStderr = "redirect stderr: %w";
inline constexpr std::string_view kSetStderrHandle = "windows set stderr handle: %w";
inline constexpr std::string_view kInvalidArgument = "invalid argument";

inline constexpr std::string_view kRemoveOldFiles = "remove old files: %w";
inline constexpr std::string_view kRotateCurrentFile = "rotate current file: %w";
inline constexpr std::string_view kGzipFile = "gzip file: %w";
inline constexpr std::string_view kInvalidFile = "invalid file";
inline constexpr std::string_view kInvalidFileNumber = "invalid file number:[%s] err: %w";

// Suffixes of the files beside a log file F.
inline constexpr std::string_view kGzSuffix = ".gz";
inline constexpr std::string_view kCompressingSuffix = ".1.gz.tmp";
}  // namespace text

// Created files: private to the service's user.
inline constexpr int kFileMode = 0600;

// Opens the log file `path` for appending (created kFileMode when missing, with `extra_flags` such
// as O_TRUNC), never through a symbolic link. A file that already exists and is open to group or
// others is tightened to owner-only before anything is written to it. Failures: "open path:
// reason", "chmod path: reason".
rt::Result<int> OpenLogFile(const std::string& path, int extra_flags);

// One log line: the level upper-cased and padded to 7, the UTC time truncated to microseconds
// with trailing zeros of the fraction dropped, the message.
std::string FormatLine(Level level, rt::SysTime t, std::string_view msg);

// Rotates `path` keeping `max_rotated` generations (see rotating_file.h). A missing `path` is
// nothing to rotate and succeeds without touching the generations.
rt::Error RotateFiles(const std::string& path, int max_rotated);

// Opens `path` (rotating it first when it holds at least `max_size` bytes) and puts it on
// `target_fd` (2 for the process; tests pass another descriptor).
rt::Error SetupStderr(const std::string& path, int64_t max_size, int max_rotated, int target_fd);

// Writes all of `data` to `fd`, retrying short writes and interruptions; 0 or an errno.
int WriteAll(int fd, std::string_view data);

}  // namespace logging::detail
