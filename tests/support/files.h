// Files for tests: a private temporary directory that removes itself with all it holds, and reads
// and writes of whole files. A failure to set up fails the running test rather than throwing.
// Each object belongs to one thread; the functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A fresh directory (mode 0700) below the system's temporary directory, named `prefix` and six
// random characters; removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of `path`; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the content of `path` with `data`, creating the file; a failure fails the running test.
void WriteFile(const std::string& path, std::string_view data);

// Whether something (after links) is at `path`.
bool Exists(const std::string& path);

}  // namespace testsupport
