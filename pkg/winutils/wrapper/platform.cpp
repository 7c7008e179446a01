/*
 * Answers file, host name and uname queries with POSIX calls, and finds the product name in
 * os-release text. Each file query puts the root in front of the given path, while the host name
 * and uname come from the running kernel whatever the root is. The product name lookup reads
 * through the Platform it is given, so it works the same over a fake.
 */
#include "pkg/winutils/wrapper/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace wrapper {
namespace {

class System final : public Platform {
 public:
  // Paths are appended to the root as they are and bring their own leading slash, so the root must
  // not end in one: "/tmp/x/" becomes "/tmp/x", and "/" becomes empty.
  explicit System(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    if (root_ == "/") root_.clear();
  }

  rt::Result<std::string> ReadFile(const std::string& path) override {
    const std::string full = root_ + path;
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return rt::OsError("open", full, errno);
    std::string out;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal arrived before any data was read; nothing is lost by trying again.
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return rt::OsError("read", full, e);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  rt::Result<std::vector<std::string>> ListDir(const std::string& path) override {
    const std::string full = root_ + path;
    DIR* dir = ::opendir(full.c_str());
    if (dir == nullptr) return rt::OsError("open", full, errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
  }

  rt::Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) override {
    const std::string full = root_ + path;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return rt::OsError("stat", full, errno);
    // Both parts are added at nanosecond precision, then cut to the clock's own tick, which may be
    // coarser.
    auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  }

  rt::Result<std::string> HostName() override {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back from the call and stays zero, so the name is terminated even if
    // it fills the buffer.
    if (::gethostname(buf, sizeof buf - 1) != 0) return rt::OsError("gethostname", errno);
    return std::string(buf);
  }

  rt::Result<Uname> GetUname() override {
    struct utsname u {};
    if (::uname(&u) != 0) return rt::OsError("uname", errno);
    return Uname{u.sysname, u.release, u.version, u.machine};
  }

 private:
  std::string root_;
};

// The value of one os-release assignment: shell-style quoting, as os-release(5) allows.
std::string Unquote(std::string_view v) {
  // The length check keeps a lone quote character from counting as both the opening and the
  // closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char quote = v.front();
    v = v.substr(1, v.size() - 2);
    if (quote == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped only before a double quote, a backslash, a dollar sign or a
      // backquote; before another character it stays, so \n remains two characters.
      if (v[i] == '\\' && i + 1 < v.size() &&
          std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
        ++i;
      }
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::unique_ptr<Platform> NewSystemPlatform(std::string root) {
  return std::make_unique<System>(std::move(root));
}

Platform& SystemPlatform() {
  // Built on first use; the language makes this initialisation happen once even when threads race
  // to it.
  static System system("/");
  return system;
}

rt::Result<std::string> GetOSProductName(Platform& platform) {
  rt::Result<std::string> text = platform.ReadFile("/etc/os-release");
  // Only absence leads to the second file; another error, such as EACCES, is returned as it is.
  if (!text && rt::Errno(text.error()) == ENOENT) text = platform.ReadFile("/usr/lib/os-release");
  if (!text) return text.error();
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    // The key must start the line, so commented lines do not match, and the first match decides.
    if (line.starts_with(kKey)) return Unquote(line.substr(kKey.size()));
  }
  return std::string("Linux");
}

}  // namespace wrapper
