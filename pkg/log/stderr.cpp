// The standard-error file: opened (and rotated when full) once at start, then put under the
// process's standard error so that everything written there, crash reports included, lands in it.
// It is not a RotatingFileWriter: it grows while the service runs and is rotated at the next start.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/log/internal.h"

namespace logging::detail {
namespace {

rt::Error RedirectStderr(int fd, int target_fd) {
  std::fflush(stderr);  // earlier buffered text belongs to the old destination
  if (dup2(fd, target_fd) < 0) {
    return rt::Errorf(text::kSetStderrHandle, rt::OsError("dup2", errno));
  }
  // The C stream and std::cerr write through descriptor 2, so they follow the descriptor.
  return {};
}

}  // namespace

rt::Error SetupStderr(const std::string& path, int64_t max_size, int max_rotated, int target_fd) {
  auto opened = OpenLogFile(path, 0);
  if (!opened) return rt::Errorf(text::kOpenFile, opened.error());
  int fd = *opened;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return rt::Errorf(text::kStatFile, rt::OsError("stat", path, e));
  }
  if (st.st_size >= max_size) {
    close(fd);
    if (rt::Error err = RotateFiles(path, max_rotated)) return rt::Errorf(text::kRotateFiles, err);
    auto fresh = OpenLogFile(path, O_TRUNC);
    if (!fresh) return rt::Errorf(text::kCreateNewFile, fresh.error());
    fd = *fresh;
  }
  if (fd == target_fd) {
    // Started with standard error closed, so open() gave us its descriptor: dup2 would do
    // nothing and closing fd would close standard error. Keep it, inheritable as dup2 makes it.
    if (fcntl(fd, F_SETFD, 0) != 0) {
      int e = errno;
      close(fd);
      return rt::Errorf(text::kRedirectStderr,
                        rt::Errorf(text::kSetStderrHandle, rt::OsError("fcntl", path, e)));
    }
    return {};
  }
  rt::Error err = RedirectStderr(fd, target_fd);
  close(fd);  // the target descriptor holds the file now
  if (err) return rt::Errorf(text::kRedirectStderr, err);
  return {};
}

}  // namespace logging::detail
