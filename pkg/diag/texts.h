// Every text the diagnostics write to the log or return as an error, in one place.
#pragma once

namespace diag::text {

// Names below the temporary directory.
inline constexpr const char* kWorkDirName = "%d-%s-diaginfo-%d";
inline constexpr const char* kTarballSuffix = ".tar.gz";
// mkdtemp-style template: the six X must stay the last characters of the name, because mkdtemp
// fills in exactly those and rejects a pattern that ends otherwise.
inline constexpr const char* kPrivateDirPattern = "%s-diag-XXXXXX";
inline constexpr const char* kDiagDataDir = "diag-data";
inline constexpr const char* kLogsDir = "logs";

// The upload of Diagnose.
inline constexpr const char* kDiagUploadEndpoint = "/v1/diag-upload";
// Same path with an index as its last segment, so index 2 gives "/v1/diag-upload/2".
inline constexpr const char* kDiagUploadEndpointIndex = "/v1/diag-upload/%d";

// Errors.
inline constexpr const char* kCreateDiagData = "createDiagData: %w";
inline constexpr const char* kCreateCompressedTarball = "create compressed tarball: %w";
inline constexpr const char* kCreateDiagDataDir = "create diag data dir: %w";
inline constexpr const char* kCreateProductDiagDataDir = "create product diag data dir: %w";
inline constexpr const char* kCopyLocalLogs = "copy local logs: %w";
inline constexpr const char* kCreatePrivateDir = "create private dir: %w";
// The value is the name of the entry that was left out; there is no %w, so this text ends a chain.
inline constexpr const char* kNotCollected =
    "%s: not a regular file, directory or symbolic link: not collected";
inline constexpr const char* kUploadDiagData = "upload diag data:[%s] : %w";
// Values in order: name, the size that would be reached, the limit.
inline constexpr const char* kSizeLimit = "%s: %d bytes would pass the limit of %d bytes";

// Log lines.
inline constexpr const char* kCopyAdditionalError = "%s Copy Additional Diag Data Error:[%s]";
inline constexpr const char* kCopyLocalError = "%s Copy Local Diag Data Error:[%s]";
inline constexpr const char* kCopyInstallerError = "%s Copy Installer Diag Data Error:[%s]";
inline constexpr const char* kUploadSkipped =
    "%s Diag Data Upload Skipped: no result uploader. Index:[%d]";
inline constexpr const char* kRemoveError = "%s Remove Diag Data Error:[%s]";

}  // namespace diag::text
