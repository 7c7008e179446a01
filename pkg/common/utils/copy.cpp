/*
 * Copies a path according to what lstat says it is. OSCopy picks the link, directory or file
 * routine, and CopyDirectory calls OSCopy again for each entry, so a tree is walked by the two
 * calling each other. Every level wraps the error from below in its own prefix, so the text of a
 * deep failure names the steps from the outermost call inwards.
 */
#include "pkg/common/utils/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pkg/common/utils/dirs.h"
#include "pkg/common/utils/fsutil.h"

namespace utils {
namespace {

constexpr const char* kSrcStat = "src stat: %w";
constexpr const char* kCopySymlink = "copy symlink: %w";
constexpr const char* kCopyDir = "copy dir: %w";
constexpr const char* kCopyFile = "copy file: %w";
constexpr const char* kOpenSrc = "open src: %w";
constexpr const char* kCreateDst = "create dst: %w";
constexpr const char* kCopy = "copy: %w";
constexpr const char* kCloseDst = "close dst: %w";
constexpr const char* kReadSrcDir = "read src dir: %w";
constexpr const char* kCreateDstDir = "create dst dir: %w";
constexpr const char* kOsCopy = "os copy: %w";
constexpr const char* kReadlink = "readlink: %w";
constexpr const char* kCreatSymlink = "creat symlink: %w";

constexpr size_t kCopyBuffer = 64 * 1024;

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// One shared value, built on the first call, which lets callers recognise the cause with rt::Is
// through any wrapping.
const rt::Error& ErrNotRegularFile() {
  static const rt::Error err = rt::NewError("not a regular file");
  return err;
}

rt::Error OSCopy(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return rt::Errorf(kSrcStat, rt::OsError("lstat", src, errno));
  if (S_ISLNK(st.st_mode)) {
    if (auto err = CopySymLink(src, dst)) return rt::Errorf(kCopySymlink, err);
  } else if (S_ISDIR(st.st_mode)) {
    if (auto err = CopyDirectory(src, dst)) return rt::Errorf(kCopyDir, err);
  } else {
    if (auto err = CopyFile(src, dst)) return rt::Errorf(kCopyFile, err);
  }
  return {};
}

rt::Error CopyFile(const std::string& src, const std::string& dst) {
  auto in = fs::OpenRegular(src);
  if (!in) return rt::Errorf(kOpenSrc, in.error());
  auto out = fs::CreateDestination(dst, src, in->st);
  // Nothing is unlinked on this path: a refused `dst` may be somebody's existing file, or the
  // source itself.
  if (!out) return rt::Errorf(kCreateDst, out.error());

  // From here on `dst` holds our partial copy: a failure removes it.
  auto fail = [&dst](rt::ErrorFormat<rt::Error> format, const rt::Error& err) {
    ::unlink(dst.c_str());
    return rt::Errorf(format, err);
  };
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = fs::Read(in->fd.get(), buf.data(), buf.size(), src);
    if (!n) return fail(kCopy, n.error());
    // A read of zero bytes is the end of the file, so an empty source leaves an empty destination.
    if (*n == 0) break;
    if (auto err = fs::WriteAll(out->get(), std::string_view(buf.data(), *n), dst)) {
      return fail(kCopy, err);
    }
  }
  // Some file systems report a failed write only at close, so the copy counts as complete only
  // after this succeeds.
  if (auto err = out->Close(dst)) return fail(kCloseDst, err);
  return {};
}

rt::Error CopyDirectory(const std::string& src, const std::string& dst) {
  auto names = fs::ListDir(src);
  if (!names) return rt::Errorf(kReadSrcDir, names.error());
  // The source is listed first, so one that cannot be read as a directory fails before any
  // destination is made.
  if (auto err = MkdirAll(dst, 0700)) return rt::Errorf(kCreateDstDir, err);
  for (const auto& name : *names) {
    if (auto err = OSCopy(Join(src, name), Join(dst, name))) return rt::Errorf(kOsCopy, err);
  }
  return {};
}

rt::Error CopySymLink(const std::string& src, const std::string& dst) {
  auto target = fs::ReadLink(src);
  if (!target) return rt::Errorf(kReadlink, target.error());
  // symlink never replaces an existing entry; a `dst` that is already there fails with EEXIST.
  if (::symlink(target->c_str(), dst.c_str()) != 0) {
    return rt::Errorf(kCreatSymlink, rt::OsError("symlink " + *target, dst, errno));
  }
  return {};
}

}  // namespace utils
