// The diagnostics archive that feedback carries to the controller: a copy of the agent's logs,
// packed as one gzip-compressed tar file.
//
// Layout. Each call makes a private directory (mkdtemp, 0700) below the system's temporary
// directory and works only inside it, so a local user who plants a file or link at a predictable
// name in a world-writable directory cannot make the agent, which runs as root, write through it:
//
//   <temp>/<product>-diag-XXXXXX/                          private, 0700
//     <index>-<product>-diaginfo-<unix ns>/                the tree, removed before returning
//       diag-data/<product>/logs/...                       the log directory's copy
//     <index>-<product>-diaginfo-<unix ns>.tar.gz          the archive, O_EXCL|O_NOFOLLOW, 0600
//
// The archive's entries are the tree's contents with names relative to it, in sorted walk order:
// "/", "/diag-data/", "/diag-data/<product>/", "/diag-data/<product>/logs/", then the logs
// (pkg/common/utils archive.h gives the format). Only regular files, directories and symbolic
// links (stored, never followed) are copied: a FIFO, socket or device in the log directory is
// skipped with a log line and never opened for reading, so it can neither hang the call nor leak
// what it would feed. Directories are 0700 and files 0600. Copy failures are logged and leave the
// archive with what could be copied; the regular files copied are capped at `maxCollectBytes`.
//
// The clean-up that a successful call returns removes the archive and the private directory;
// every failure and cancellation removes them before returning. Nothing is left behind.
//
// Thread-safety: CreateDiagDataFile and Diagnose may run on several threads at once; each call has
// its own private directory. The collaborators must be safe for that too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/agent/jobs.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"

namespace diag {

// Copies further diagnostic data into `dir`.
class DebugDataCopier {
 public:
  virtual ~DebugDataCopier() = default;
  virtual rt::Error CopyDebugData(const rt::Context& ctx, const std::string& dir) = 0;
};

// Uploads a built archive (Diagnose); the scheduled jobs' uploader serves here too.
using ResultUploader = agent::ResultUploader;

struct ManagerOpts {
  // Optional; called with the "diag-data" directory before and after the logs are copied.
  std::shared_ptr<DebugDataCopier> additionalDebugDataCopier;
  std::string productName;
  std::string localLogDir;
  // Optional; without it Diagnose skips the upload.
  std::shared_ptr<ResultUploader> resultUploader;
  std::shared_ptr<DebugDataCopier> upgradeLogsCopier;

  // The system's temporary directory; empty: $TMPDIR when it is an absolute path, else /tmp.
  std::string tempDir;
  // Names the tree by its time; nullptr: the system clock.
  rt::Clock* clock = nullptr;
  // The most bytes of regular files copied; a file that would pass it is skipped with a log line.
  // The archive is held in memory for one request of at most 20 s, and the logs' own rotation
  // keeps them far below this.
  int64_t maxCollectBytes = int64_t{64} << 20;
};

// The archive and the clean-up that removes it. The caller owns the archive until it runs the
// clean-up (once; later runs do nothing).
struct DiagFile {
  std::string path;
  std::function<void()> cleanup;
};

class Manager {
 public:
  explicit Manager(ManagerOpts opts);

  // Builds the archive; `ctx` carries the request label that starts every log line, and `index`
  // (the feedback request's own number) names the tree. Failures: "createDiagData: %w" (the
  // private directory or "diag-data" could not be made, or `ctx` ended while collecting) and
  // "create compressed tarball: %w" (the archive could not be written, or `ctx` ended while
  // packing).
  rt::Result<DiagFile> CreateDiagDataFile(const rt::Context& ctx, int64_t index) const;

  // Builds the archive as CreateDiagDataFile does. With `localOnly` the archive stays and its
  // path is returned: the caller then owns the archive and the private directory it lies in.
  // Otherwise the archive goes to the result uploader with the endpoint "/v1/diag-upload"
  // ("/v1/diag-upload/<index>" for an index other than 0) and the upload type "diagnostics", is
  // removed, and the path returned is empty. Without a result uploader the upload is skipped with
  // a log line. Errors: those of CreateDiagDataFile, and "upload diag data:[%s] : %w" (the
  // archive's path) when the upload failed; the archive is removed by then.
  rt::Result<std::string> Diagnose(const rt::Context& ctx, int64_t index, bool localOnly) const;

 private:
  rt::Error createDiagData(const rt::Context& ctx, const std::string& dir) const;
  rt::Error copyLocalDiagData(const rt::Context& ctx, const std::string& dir) const;
  std::string TempDir() const;

  const ManagerOpts opts_;
  rt::Clock& clock_;
};

}  // namespace diag
