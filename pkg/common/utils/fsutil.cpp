/*
 * Wraps the POSIX file calls so that a failure names the operation and the path, and interrupted
 * reads and writes are repeated. OpenRegular and CreateDestination are the two ends of a copy: the
 * stat taken by the first is handed to the second, which uses it to recognise the source. Both
 * judge the descriptor they opened, so the file that was checked is the file that is used.
 * Descriptors travel in Fd, which closes them on early returns.
 */
#include "pkg/common/utils/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/common/utils/copy.h"

namespace utils::fs {

// The source is left at -1, so the descriptor has one owner and is closed once. Without the self
// check, a move onto itself would close the descriptor and lose it.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// The member is cleared before the close, so the destructor cannot close the number again after
// the system has given it to another file. A second call finds -1 and succeeds.
rt::Error Fd::Close(std::string_view path) {
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error: never retry.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return rt::OsError("close", path, errno);
  return {};
}

rt::Error CheckRegular(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  return rt::Errorf("%s: %w", path, ErrNotRegularFile());
}

rt::Result<Opened> OpenRegular(const std::string& path) {
  Opened out;
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the FIFO is then refused by
  // its type. O_NOFOLLOW makes a final link fail right here.
  out.fd = Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (out.fd.get() < 0) return rt::OsError("open", path, errno);
  if (::fstat(out.fd.get(), &out.st) != 0) return rt::OsError("stat", path, errno);
  if (auto err = CheckRegular(path, out.st)) return err;
  return out;
}

rt::Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::OsError("write", path, errno);
    }
    // A short write moves the view on: if 4 of 10 bytes went out, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

rt::Result<size_t> Read(int fd, char* buf, size_t size, std::string_view path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return rt::OsError("read", path, errno);
  }
}

rt::Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return rt::OsError("readlink", path, errno);
    // readlink neither ends the text with a NUL nor reports a cut. A target of exactly 256 bytes
    // fills the first buffer and looks the same as a longer one, so it is read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut short: try again with more room
  }
}

rt::Result<std::vector<std::string>> ListDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return rt::OsError("open", path, errno);
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return rt::OsError("readdirent", path, e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Errno tells them apart, so it is
    // cleared before the call and saved before closedir can change it.
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return rt::OsError("readdirent", path, e);
  std::sort(names.begin(), names.end());
  return names;
}

rt::Result<Fd> CreateDestination(const std::string& dst, const std::string& src,
                                 const struct stat& src_st) {
  struct stat st;
  // Refuses an existing non-regular file without opening it, since opening a device can already
  // have effects. A failing lstat is passed over: a missing file is created below, and other
  // trouble comes back from open.
  if (::lstat(dst.c_str(), &st) == 0) {
    if (auto err = CheckRegular(dst, st)) return err;
  }
  Fd fd(::open(dst.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return rt::OsError("open", dst, errno);
  // The path may have changed since the lstat, so the type is checked again on what was really
  // opened.
  if (::fstat(fd.get(), &st) != 0) return rt::OsError("stat", dst, errno);
  if (auto err = CheckRegular(dst, st)) return err;
  // Device and inode also match for a hard link or another spelling of the path. This has to come
  // before the truncation, which would otherwise empty the source; for the same reason the open
  // does not use O_TRUNC.
  if (st.st_dev == src_st.st_dev && st.st_ino == src_st.st_ino) {
    return rt::Errorf("%s: same file as %s", dst, src);
  }
  // Tightened before the first byte goes in: what we write is never readable by others.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd.get(), st.st_mode & S_IRWXU) != 0) {
    return rt::OsError("chmod", dst, errno);
  }
  if (::ftruncate(fd.get(), 0) != 0) return rt::OsError("truncate", dst, errno);
  return fd;
}

}  // namespace utils::fs
