#include "pkg/diag/diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "cloudintf/orvanta-common/common.h"
#include "pkg/common/msgctx.h"
#include "pkg/common/utils/archive.h"
#include "pkg/common/utils/copy.h"
#include "pkg/common/utils/helpers.h"
#include "pkg/diag/texts.h"
#include "pkg/log/log.h"

namespace diag {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Removes `path` with everything below it; links inside are removed, never followed.
void RemoveAll(const std::string& label, const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) logging::Errorf(text::kRemoveError, label, rt::OsError("remove", path, ec.value()));
}

rt::Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), kDirMode) != 0) return rt::OsError("mkdir", path, errno);
  return {};
}

// The names in the directory `path` (not "." or ".."), sorted; a final link is not followed.
rt::Result<std::vector<std::string>> ListDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return rt::OsError("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return rt::OsError("open", path, e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return rt::OsError("readdirent", path, e);
  std::sort(names.begin(), names.end());
  return names;
}

// Copies a tree by the type of each entry, never following a link: directories (0700), regular
// files (0600, within a byte budget) and links (their target text). Anything else is left out, so
// a FIFO or device is never opened. A failing entry is reported and the copy goes on with the
// next one, so that one odd file does not cost the rest of the logs.
class TreeCopier {
 public:
  TreeCopier(const rt::Context& ctx, int64_t budget, std::function<void(const rt::Error&)> report)
      : ctx_(ctx), limit_(budget), left_(budget), report_(std::move(report)) {}

  // False when the context ended before the copy was done.
  bool Copy(const std::string& src, const std::string& dst) {
    if (ctx_.IsDone()) return false;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) {
      report_(rt::Errorf("src stat: %w", rt::OsError("lstat", src, errno)));
      return true;
    }
    if (S_ISDIR(st.st_mode)) return CopyDir(src, dst);
    if (S_ISLNK(st.st_mode)) {
      if (rt::Error err = utils::CopySymLink(src, dst))
        report_(rt::Errorf("copy symlink: %w", err));
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      CopyRegular(src, dst, st);
      return true;
    }
    report_(rt::NewError(rt::Sprintf(text::kNotCollected, src)));
    return true;
  }

 private:
  bool CopyDir(const std::string& src, const std::string& dst) {
    auto names = ListDir(src);
    if (!names) {
      report_(rt::Errorf("copy dir: %w", names.error()));
      return true;
    }
    if (rt::Error err = MakeDir(dst)) {
      report_(rt::Errorf("copy dir: %w", err));
      return true;
    }
    for (const std::string& name : *names) {
      if (!Copy(src + "/" + name, dst + "/" + name)) return false;
    }
    return true;
  }

  void CopyRegular(const std::string& src, const std::string& dst, const struct stat& st) {
    if (st.st_size > left_) {
      report_(rt::NewError(
          rt::Sprintf(text::kSizeLimit, src, static_cast<int64_t>(st.st_size), limit_)));
      return;
    }
    // CopyFile opens the source without blocking and checks again that it is a regular file, so
    // one swapped for a FIFO meanwhile is refused too.
    if (rt::Error err = utils::CopyFile(src, dst)) {
      report_(rt::Errorf("copy file: %w", err));
      return;
    }
    struct stat copied {};
    if (::chmod(dst.c_str(), kFileMode) != 0 || ::lstat(dst.c_str(), &copied) != 0) {
      report_(rt::Errorf("copy file: %w", rt::OsError("chmod", dst, errno)));
      ::unlink(dst.c_str());
      return;
    }
    // The file may have grown since it was measured: count what was taken.
    left_ -= std::min<int64_t>(left_, copied.st_size);
  }

  const rt::Context& ctx_;
  const int64_t limit_;
  int64_t left_;
  const std::function<void(const rt::Error&)> report_;
};

}  // namespace

Manager::Manager(ManagerOpts opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : rt::SystemClock()) {}

std::string Manager::TempDir() const {
  if (!opts_.tempDir.empty()) return opts_.tempDir;
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] == '/') return env;
  return "/tmp";
}

rt::Result<DiagFile> Manager::CreateDiagDataFile(const rt::Context& ctx, int64_t index) const {
  const std::string label = common::MsgLabel(ctx);
  const std::string name =
      rt::Sprintf(text::kWorkDirName, index, opts_.productName, utils::UnixNano(clock_.Now()));

  std::string pattern = TempDir() + "/" + rt::Sprintf(text::kPrivateDirPattern, opts_.productName);
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return rt::Errorf(text::kCreateDiagData,
                      rt::Errorf(text::kCreatePrivateDir, rt::OsError("mkdtemp", pattern, errno)));
  }
  const std::string privateDir = buf.data();
  const std::string workDir = privateDir + "/" + name;
  const std::string tarball = workDir + text::kTarballSuffix;

  if (rt::Error err = createDiagData(ctx, workDir)) {
    RemoveAll(label, privateDir);
    return rt::Errorf(text::kCreateDiagData, err);
  }
  rt::Error err = utils::CreateCompressedTarballForDir(workDir, tarball);
  RemoveAll(label, workDir);
  // A caller that gave up meanwhile gets no archive to clean up.
  if (!err) err = ctx.Err();
  if (err) {
    RemoveAll(label, privateDir);
    return rt::Errorf(text::kCreateCompressedTarball, err);
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  DiagFile out;
  out.path = tarball;
  out.cleanup = [label, privateDir, done] {
    if (!done->exchange(true)) RemoveAll(label, privateDir);
  };
  return out;
}

rt::Result<std::string> Manager::Diagnose(const rt::Context& ctx, int64_t index,
                                          bool localOnly) const {
  auto file = CreateDiagDataFile(ctx, index);
  if (!file) return file.error();
  if (localOnly) return file->path;
  if (!opts_.resultUploader) {
    logging::Infof(text::kUploadSkipped, common::MsgLabel(ctx), index);
    file->cleanup();
    return std::string();
  }
  agent::UploadResultData data;
  data.UploadEndpoint =
      index == 0 ? text::kDiagUploadEndpoint : rt::Sprintf(text::kDiagUploadEndpointIndex, index);
  data.UploadMetadata.UploadType = orvantacommon::kFileTypeDiagnostics;
  rt::Error err = opts_.resultUploader->UploadResult(ctx, file->path, data);
  file->cleanup();
  if (err) return rt::Errorf(text::kUploadDiagData, file->path, err);
  return std::string();
}

rt::Error Manager::createDiagData(const rt::Context& ctx, const std::string& dir) const {
  const std::string label = common::MsgLabel(ctx);
  const std::string diagData = dir + "/" + text::kDiagDataDir;
  for (const std::string& d : {dir, diagData}) {
    if (rt::Error err = MakeDir(d)) return rt::Errorf(text::kCreateDiagDataDir, err);
  }
  if (opts_.additionalDebugDataCopier) {
    if (rt::Error err = opts_.additionalDebugDataCopier->CopyDebugData(ctx, diagData)) {
      logging::Errorf(text::kCopyAdditionalError, label, err);
    }
  }
  if (rt::Error err = copyLocalDiagData(ctx, diagData)) {
    logging::Errorf(text::kCopyLocalError, label, err);
  }
  if (opts_.upgradeLogsCopier) {
    if (rt::Error err = opts_.upgradeLogsCopier->CopyDebugData(ctx, diagData)) {
      logging::Errorf(text::kCopyInstallerError, label, err);
    }
  }
  return ctx.Err();
}

rt::Error Manager::copyLocalDiagData(const rt::Context& ctx, const std::string& dir) const {
  const std::string label = common::MsgLabel(ctx);
  const std::string productDir = dir + "/" + opts_.productName;
  if (rt::Error err = MakeDir(productDir)) return rt::Errorf(text::kCreateProductDiagDataDir, err);
  TreeCopier copier(ctx, opts_.maxCollectBytes, [&label](const rt::Error& err) {
    logging::Errorf(text::kCopyLocalError, label, rt::Errorf(text::kCopyLocalLogs, err));
  });
  // A cancellation is reported by the caller, which fails the whole call.
  copier.Copy(opts_.localLogDir, productDir + "/" + text::kLogsDir);
  return {};
}

}  // namespace diag
