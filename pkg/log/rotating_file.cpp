#include "pkg/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "pkg/common/utils/archive.h"
#include "pkg/log/internal.h"

namespace logging {
namespace detail {
namespace {

// Go's Atoi: an optional sign, then decimal digits only, within 64 bits.
rt::Error ParseInt(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return rt::Errorf("parsing \"%s\": invalid syntax", s);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return rt::Errorf("parsing \"%s\": invalid syntax", s);
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || v > limit) {
    return rt::Errorf("parsing \"%s\": value out of range", s);
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

// The generation number of a rotated file's name: the text between the last "." before the final
// ".gz" and that ".gz".
rt::Result<int64_t> GenerationOf(std::string_view name) {
  if (name.size() < text::kGzSuffix.size() || !name.ends_with(text::kGzSuffix)) {
    return rt::Error::Make(std::string(text::kInvalidFile));
  }
  std::string_view stem = name.substr(0, name.size() - text::kGzSuffix.size());
  size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos) return rt::Error::Make(std::string(text::kInvalidFile));
  std::string_view number = stem.substr(dot + 1);
  int64_t n = 0;
  if (rt::Error err = ParseInt(number, &n))
    return rt::Errorf(text::kInvalidFileNumber, number, err);
  return n;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Generation(const std::string& path, int64_t n) {
  return path + "." + std::to_string(n) + std::string(text::kGzSuffix);
}

// Deletes the generations numbered `max_rotated` or more. Names that match F.*.gz but carry no
// number are someone else's and stay.
void RemoveOldGenerations(const std::string& path, int max_rotated) {
  const std::string dir = DirOf(path);
  const std::string prefix = BaseOf(path) + ".";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;  // nothing listable, nothing to delete
  std::vector<std::string> doomed;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // F.*.gz: the prefix and the suffix must not overlap.
    if (name.size() < prefix.size() + text::kGzSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(text::kGzSuffix)) {
      continue;
    }
    auto n = GenerationOf(name);
    if (n && *n >= max_rotated) doomed.emplace_back(name);
  }
  closedir(d);
  for (const auto& name : doomed) {
    std::remove((dir + "/" + name).c_str());  // a failed deletion is left for the next rotation
  }
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

rt::Error RotateFiles(const std::string& path, int max_rotated) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // The current file was deleted behind our back (or a reopen failed after the last rotation):
    // there is nothing to compress, and shifting would only push good generations out.
    return {};
  }
  // Compress aside first: when that fails, the generations and the current file stay as they
  // were and the next rotation starts from the same state, so repeated failures lose nothing.
  const std::string compressing = path + std::string(text::kCompressingSuffix);
  // GzipFile makes its output owner-only: the generations stay as private as the log itself.
  if (rt::Error err = utils::GzipFile(path, compressing)) {
    unlink(compressing.c_str());
    return rt::Errorf(text::kRotateCurrentFile, rt::Errorf(text::kGzipFile, err));
  }

  RemoveOldGenerations(path, max_rotated);
  for (int64_t n = int64_t{max_rotated} - 1; n >= 1; --n) {
    rename(Generation(path, n).c_str(), Generation(path, n + 1).c_str());  // gaps are normal
  }
  if (rename(compressing.c_str(), Generation(path, 1).c_str()) != 0) {
    int e = errno;
    unlink(compressing.c_str());
    return rt::Errorf(text::kRotateCurrentFile,
                      rt::Errorf(text::kGzipFile, rt::OsError("rename", compressing, e)));
  }
  unlink(path.c_str());  // the caller opens the path truncated next in any case
  return {};
}

rt::Result<int> OpenLogFile(const std::string& path, int extra_flags) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | extra_flags,
                kFileMode);
  if (fd < 0) return rt::OsError("open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return rt::OsError("stat", path, e);
  }
  // A file left by an earlier install or another tool keeps its mode through open: tighten it.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && fchmod(fd, st.st_mode & S_IRWXU) != 0) {
    int e = errno;
    close(fd);
    return rt::OsError("chmod", path, e);
  }
  return fd;
}

}  // namespace detail

RotatingFileWriter::RotatingFileWriter(std::string path, int64_t max_file_size,
                                       int max_rotated_files, int fd, int64_t size)
    : file_path_(std::move(path)),
      max_file_size_(max_file_size),
      max_rotated_files_(max_rotated_files),
      fd_(fd),
      file_size_(size) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) close(fd_);
}

rt::Result<std::unique_ptr<RotatingFileWriter>> NewRotatingFileWriter(const std::string& path,
                                                                      int64_t max_file_size,
                                                                      int max_rotated_files) {
  auto opened = detail::OpenLogFile(path, 0);
  if (!opened) return rt::Errorf(detail::text::kOpenFile, opened.error());
  const int fd = *opened;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return rt::Errorf(detail::text::kStatFile, rt::OsError("stat", path, e));
  }
  return std::unique_ptr<RotatingFileWriter>(
      new RotatingFileWriter(path, max_file_size, max_rotated_files, fd, st.st_size));
}

rt::Result<size_t> RotatingFileWriter::Write(std::string_view data) {
  const auto len = static_cast<int64_t>(data.size());
  if (fd_ < 0) return rt::OsError("write", file_path_, EBADF);
  if (rotating_ && file_size_ + len > max_file_size_) {
    if (rt::Error err = detail::RotateFiles(file_path_, max_rotated_files_)) {
      return rt::Errorf(detail::text::kRotateFiles, err);
    }
    auto fd = detail::OpenLogFile(file_path_, O_TRUNC);
    if (!fd) return rt::Errorf(detail::text::kCreateNewFile, fd.error());
    close(fd_);
    fd_ = *fd;
    file_size_ = len;
  } else {
    file_size_ += len;
  }
  if (int e = detail::WriteAll(fd_, data)) return rt::OsError("write", file_path_, e);
  return data.size();
}

rt::Error RotatingFileWriter::Close() {
  static const rt::Error kInvalid = rt::NewError(std::string(detail::text::kInvalidArgument));
  if (fd_ < 0) return kInvalid;
  int rc = close(fd_);
  fd_ = -1;
  if (rc != 0) return rt::OsError("close", file_path_, errno);
  return {};
}

}  // namespace logging
