#include "pkg/common/utils/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace utils {
namespace {

std::string WithoutTrailingSlashes(std::string p) {
  // "dir/" would resolve a link named dir: the name itself is what is judged.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// What stands at `p` is usable when it is a directory (a link shows here only when not followed).
rt::Error ExistingDir(const std::string& p, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return rt::Errorf("mkdir %s: %w", p, ErrSymlinkedDir());
  return rt::OsError("mkdir", p, ENOTDIR);
}

rt::Error Make(const std::string& p, mode_t mode, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0) return ExistingDir(p, st);
  // ENOTDIR: something on the way is not a directory; the parents below say which.
  if (errno != ENOENT && errno != ENOTDIR) return rt::OsError("mkdir", p, errno);
  const size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (rt::Error err = Make(WithoutTrailingSlashes(p.substr(0, slash)), mode, true)) return err;
  }
  if (::mkdir(p.c_str(), mode) == 0) return {};
  const int e = errno;
  // Made meanwhile by someone else: as good as ours when it passes the same test.
  if (e == EEXIST && (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0) {
    return ExistingDir(p, st);
  }
  return rt::OsError("mkdir", p, e);
}

}  // namespace

const rt::Error& ErrSymlinkedDir() {
  static const rt::Error err = rt::NewError("is a symbolic link");
  return err;
}

rt::Error MkdirAll(const std::string& path, mode_t mode) {
  return Make(WithoutTrailingSlashes(path), mode, false);
}

rt::Error SecurePrivateDir(const std::string& path, uid_t owner) {
  const std::string p = WithoutTrailingSlashes(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (e == ELOOP || (e == ENOTDIR && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return rt::Errorf("%s: %w", p, ErrSymlinkedDir());
    }
    return rt::OsError("open", p, e);
  }
  struct stat st {};
  rt::Error err;
  if (::fstat(fd, &st) != 0) {
    err = rt::OsError("stat", p, errno);
  } else if (st.st_uid != owner) {
    err = rt::Errorf("%s: owned by uid %d, must be owned by uid %d", p,
                     static_cast<int64_t>(st.st_uid), static_cast<int64_t>(owner));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd, st.st_mode & S_IRWXU) != 0) {
    err = rt::OsError("chmod", p, errno);
  }
  ::close(fd);
  return err;
}

}  // namespace utils
