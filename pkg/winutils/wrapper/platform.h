// The operating-system facilities behind the machine identity: file reads below a root, the host
// name and the kernel's uname. One narrow interface so that the SMBIOS, release and DHCP readers
// can run over synthetic files in tests (FakePlatform) or over a copied tree (a root other than
// "/"); the system backend is SystemPlatform.
//
// Thread-safety: SystemPlatform is stateless and safe from any thread. FakePlatform guards its
// maps with a mutex, so a test may change it while readers run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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

// An in-memory platform for tests. Paths not set read as missing (ENOENT).
class FakePlatform final : public Platform {
 public:
  void SetFile(const std::string& path, std::string content,
               std::chrono::system_clock::time_point mtime = {});
  // Reads of `path` fail with this errno (EACCES, EIO ...).
  void SetFileError(const std::string& path, int errnum);
  void SetHostName(rt::Result<std::string> name);
  void SetUname(Uname u);

  rt::Result<std::string> ReadFile(const std::string& path) override;
  rt::Result<std::vector<std::string>> ListDir(const std::string& path) override;
  rt::Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) override;
  rt::Result<std::string> HostName() override;
  rt::Result<Uname> GetUname() override;

 private:
  struct File {
    std::string content;
    std::chrono::system_clock::time_point mtime;
    int errnum = 0;
  };
  std::mutex mu_;
  std::map<std::string, File> files_;
  rt::Result<std::string> host_ = std::string("fakehost");
  Uname uname_{"Linux", "6.1.0-fake", "#1 SMP", "x86_64"};
};

// The operating system's product name: PRETTY_NAME of /etc/os-release (else /usr/lib/os-release),
// "Linux" when the file has none, as os-release(5) prescribes. Fails when neither file is readable.
rt::Result<std::string> GetOSProductName(Platform& platform);

}  // namespace wrapper
