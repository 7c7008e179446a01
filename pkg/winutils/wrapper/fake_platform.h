// An in-memory Platform for tests: files, file errors, the host name and uname are set by hand.
// Paths not set read as missing (ENOENT); ListDir lists the names set below a directory.
//
// Thread-safety: a mutex guards the maps, so a test may change them while readers run.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/winutils/wrapper/platform.h"

namespace wrapper {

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

}  // namespace wrapper
