// The operating-system facilities behind the machine identity: file reads below a root, the host
// name and the kernel's uname. One narrow interface so that the SMBIOS, release and DHCP readers
// can run over synthetic files in tests (FakePlatform) or over a copied tree (a root other than
// "/"); the system backend is SystemPlatform.
//
// Thread-safety: SystemPlatform is stateless and safe from any thread. FakePlatform guards its
// maps with a mutex, so a test may change it while readers run.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/rt/error.h"

namespace wrapper {

struct Uname {
  std::string SysName;  // "Linux"
  std::string Release;  // "6.1.0-18-amd64"
  std::string Version;  // "#1 SMP PREEMPT_DYNAMIC Debian ..."
  std::string Machine;  // "x86_64"
};

class Platform {
 public:
  virtual ~Platform() = default;
  // The whole file at an absolute path. A missing file fails with an OsError carrying ENOENT
  // (rt::Errno), so callers can tell "absent" from "unreadable".
  virtual rt::Result<std::string> ReadFile(const std::string& path) = 0;
  // The names in a directory (no "." or ".."), in no particular order.
  virtual rt::Result<std::vector<std::string>> ListDir(const std::string& path) = 0;
  // The last modification time of a file.
  virtual rt::Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) = 0;
  virtual rt::Result<std::string> HostName() = 0;
  virtual rt::Result<Uname> GetUname() = 0;
};

// The running system; every absolute path is looked up below `root` ("/" by default).
std::unique_ptr<Platform> NewSystemPlatform(std::string root = "/");
// A process-wide SystemPlatform over "/".
Platform& SystemPlatform();

// The operating system's product name: PRETTY_NAME of /etc/os-release (else /usr/lib/os-release),
// "Linux" when the file has none, as os-release(5) prescribes. Fails when neither file is readable.
rt::Result<std::string> GetOSProductName(Platform& platform);

}  // namespace wrapper
