// Internal: file descriptors and the regular-file checks shared by the copy and archive code.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.h"

namespace utils::fs {

// An owned descriptor, closed by the destructor unless Close was called.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  // Closes now; a failure ("close path: reason") means written data may be lost.
  rt::Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

struct Opened {
  Fd fd;
  struct stat st;
};

// Opens `path` for reading without following a final symbolic link and without blocking, and
// refuses anything but a regular file ("path: not a regular file").
rt::Result<Opened> OpenRegular(const std::string& path);

// Opens `dst` (created 0600 when missing, an existing one tightened to owner-only) for writing a
// copy of the file `src` whose stat is `src_st`, and empties it. A destination that is not a
// regular file, a symbolic link included, or that is `src` itself is refused before anything
// changes.
rt::Result<Fd> CreateDestination(const std::string& dst, const std::string& src,
                                 const struct stat& src_st);

// Fails with "path: not a regular file" unless `st` describes one.
rt::Error CheckRegular(const std::string& path, const struct stat& st);

// Writes all of `data`, retrying short writes and EINTR ("write path: reason").
rt::Error WriteAll(int fd, std::string_view data, std::string_view path);

// Reads up to `size` bytes, retrying EINTR; 0 at end of file ("read path: reason").
rt::Result<size_t> Read(int fd, char* buf, size_t size, std::string_view path);

// The target text of the symbolic link `path`, unresolved ("readlink path: reason").
rt::Result<std::string> ReadLink(const std::string& path);

// The names in a directory (without "." and ".."), sorted; a final symbolic link is not
// followed ("open path: reason", "readdirent path: reason").
rt::Result<std::vector<std::string>> ListDir(const std::string& path);

}  // namespace utils::fs
