/*
 * Implements the store's file operations directly on POSIX calls, turning each failure into an
 * error that carries the operation, the path and errno. Replacing a record takes three calls in
 * order: WriteTemp, Rename with the path it returned, then SyncDir on the directory. The object
 * holds no state, so one instance serves all callers.
 */
#include "pkg/store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace store {
namespace {

class System final : public Files {
 public:
  rt::Result<std::string> ReadFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return rt::OsError("open", path, errno);
    std::string out;
    char buf[8192];
    for (;;) {
      // Reads until 0 marks the end, without asking for the size first: 10000 bytes usually arrive
      // as 8192, 1808 and 0.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return rt::OsError("read", path, e);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  rt::Result<std::string> WriteTemp(const std::string& path, std::string_view data) override {
    // One fixed name per record: a temporary file left by a crash is simply overwritten by the
    // next write instead of piling up.
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return rt::OsError("open", tmp, errno);
    // `e` is passed by value, so errno is taken before close and unlink can change it.
    auto fail = [&](std::string_view op, int e) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return rt::OsError(op, tmp, e);
    };
    // A leftover from another umask or owner must not keep wider rights.
    if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      // A write may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    // Must come before the rename, or a crash could leave the record's name on incomplete
    // contents.
    if (::fsync(fd) != 0) return fail("sync", errno);
    // Does not go through `fail`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return rt::OsError("close", tmp, e);
    }
    return tmp;
  }

  rt::Error Rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return rt::OsError("rename", from + " " + to, errno);
    }
    return {};
  }

  rt::Error SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return rt::OsError("open", dir, errno);
    const int rc = ::fsync(fd);
    const int e = errno;
    ::close(fd);
    return rc == 0 ? rt::Error() : rt::OsError("sync", dir, e);
  }

  rt::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return rt::OsError("remove", path, errno);
    return {};
  }
};

}  // namespace

Files& SystemFiles() {
  static System files;
  return files;
}

}  // namespace store
