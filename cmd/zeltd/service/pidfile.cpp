/*
 * Writes and deletes the pid file with plain system calls, turning errno into an error that names
 * the operation and the path.
 */
#include "cmd/zeltd/service/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cmd/zeltd/service/texts.h"

namespace service {

rt::Error PidManager::storePID() const {
  int fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return rt::Errorf(text::kPidFileWrite, rt::OsError("open", filePath_, errno));
  const std::string digits = std::to_string(pid_);
  size_t done = 0;
  int err = 0;
  // A write may take fewer bytes than asked: if 2 digits of "4242" go out, the next round starts
  // at offset 2.
  while (done < digits.size()) {
    ssize_t n = ::write(fd, digits.data() + done, digits.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed after a failed write too, and the write's errno takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return rt::Errorf(text::kPidFileWrite, rt::OsError("write", filePath_, err));
  return {};
}

rt::Error PidManager::removePID() const {
  if (::unlink(filePath_.c_str()) != 0) {
    return rt::Errorf(text::kPidFileRemove, rt::OsError("remove", filePath_, errno));
  }
  return {};
}

}  // namespace service
