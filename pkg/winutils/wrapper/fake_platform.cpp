/*
 * Keeps files in a sorted map from full path to content, time and errno, and answers from it under
 * the mutex. No directories are stored: ListDir derives them from the keys that share a prefix.
 * Setting a path again replaces its whole entry, so a later SetFile also clears an error set
 * before.
 */
#include "pkg/winutils/wrapper/fake_platform.h"

#include <cerrno>

namespace wrapper {

void FakePlatform::SetFile(const std::string& path, std::string content,
                           std::chrono::system_clock::time_point mtime) {
  std::lock_guard lock(mu_);
  files_[path] = File{std::move(content), mtime, 0};
}

void FakePlatform::SetFileError(const std::string& path, int errnum) {
  std::lock_guard lock(mu_);
  files_[path] = File{{}, {}, errnum};
}

void FakePlatform::SetHostName(rt::Result<std::string> name) {
  std::lock_guard lock(mu_);
  host_ = std::move(name);
}

void FakePlatform::SetUname(Uname u) {
  std::lock_guard lock(mu_);
  uname_ = std::move(u);
}

rt::Result<std::string> FakePlatform::ReadFile(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return rt::OsError("open", path, ENOENT);
  if (it->second.errnum != 0) return rt::OsError("open", path, it->second.errnum);
  return it->second.content;
}

rt::Result<std::vector<std::string>> FakePlatform::ListDir(const std::string& path) {
  std::lock_guard lock(mu_);
  // The trailing slash keeps siblings out: listing "/etc" must not match a key such as
  // "/etcetera".
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  std::vector<std::string> names;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    // For the prefix "/etc/", the key "/etc/ssl/a" gives "ssl"; "/etc/ssl/b" comes next in key
    // order, so comparing with the last name lists "ssl" once.
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    std::string name(rest.substr(0, rest.find('/')));
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  if (names.empty()) return rt::OsError("open", path, ENOENT);
  return names;
}

rt::Result<std::chrono::system_clock::time_point> FakePlatform::ModTime(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return rt::OsError("stat", path, ENOENT);
  // The errno is not consulted: a path set by SetFileError still has a time, the clock's epoch.
  return it->second.mtime;
}

rt::Result<std::string> FakePlatform::HostName() {
  std::lock_guard lock(mu_);
  return host_;
}

rt::Result<Uname> FakePlatform::GetUname() {
  std::lock_guard lock(mu_);
  return uname_;
}

}  // namespace wrapper
