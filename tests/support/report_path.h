// Names for the files that a test process leaves for .ci/run: "<folder>/<program>-<pid><suffix>",
// claimed with O_EXCL so that a later process whose id came round again never takes an earlier
// one's file ("-<n>" is added until a name is free). Header-only: the GoogleTest programs' main
// and the Qt Test programs' main both use it, and neither links the other's libraries.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {

// `folder` may end with "/" or not; `program` is argv[0] (its directories are dropped). The file
// exists, empty, when this returns; when it cannot be made (the folder is missing, say) the first
// name is returned, and whoever writes it reports that fault itself.
inline std::string ClaimReportPath(std::string folder, std::string program,
                                   const std::string& suffix) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  program = program.substr(program.rfind('/') + 1);
  const std::string stem = folder + program + "-" + std::to_string(::getpid());
  std::string path = stem + suffix;
  for (int n = 1;; ++n) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return stem + suffix;
    path = stem + "-" + std::to_string(n) + suffix;
  }
}

}  // namespace testsupport
