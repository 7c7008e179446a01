// DNS through /etc/resolv.conf, the way resolvconf manages it.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "tunnel/network/dns.h"

namespace tunnel::network {

namespace {

constexpr char kHeader[] =
    "# Written by the tunnel while it is connected; the previous file is put back when it ends.\n";

std::string DirOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

void SyncDir(const std::string& p) {
  int fd = open(DirOf(p).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The identity of a file mounted over `p` (as `ip netns exec` mounts a namespace's own
// resolv.conf over the host's), or nothing when `p` is an entry of its directory's file system.
std::optional<std::string> MountedFileId(const std::string& p) {
  struct statx f, d;
  if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &f) != 0 ||
      statx(AT_FDCWD, DirOf(p).c_str(), 0, STATX_MNT_ID, &d) != 0) {
    return std::nullopt;
  }
  const bool mounted =
      (f.stx_mask & d.stx_mask & STATX_MNT_ID)
          ? f.stx_mnt_id != d.stx_mnt_id
          : f.stx_dev_major != d.stx_dev_major || f.stx_dev_minor != d.stx_dev_minor;
  if (!mounted) return std::nullopt;
  return rt::Sprintf("%x-%x-%x", f.stx_dev_major, f.stx_dev_minor, f.stx_ino);
}

struct Paths {
  std::string path, saved, none, lock;
  // A file mounted over the path: rewritten in place, since nothing can be renamed over it.
  bool in_place = false;
  explicit Paths(const ResolvConfOptions& o) : path(o.path) {
    const std::optional<std::string> mounted = MountedFileId(o.path);
    in_place = mounted.has_value();
    saved = o.saved_path;
    if (saved.empty()) {
      // A file mounted over the path is not the one underneath, which the host's own handler
      // keeps under the plain names: each mounted file gets a copy and a lock of its own.
      saved = o.path + ".tunnel-saved";
      if (mounted) saved += "." + *mounted;
    }
    none = saved + ".none";  // the original did not exist
    lock = saved + ".lock";
  }
};

rt::Result<std::string> ReadAll(const std::string& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::OsError("open", p, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return rt::OsError("read", p, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

rt::Error WriteFd(int fd, const std::string& data, const std::string& p) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::OsError("write", p, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return rt::OsError("fsync", p, errno);
  return {};
}

// Writes a new file at `tmp` and renames it to `dst`.
rt::Error WriteAtomic(const std::string& dst, const std::string& tmp, const std::string& data,
                      mode_t mode) {
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return rt::OsError("open", tmp, errno);
  fchmod(fd, mode);
  rt::Error err = WriteFd(fd, data, tmp);
  close(fd);
  if (!err && rename(tmp.c_str(), dst.c_str()) != 0) err = rt::OsError("rename", dst, errno);
  if (err) unlink(tmp.c_str());
  return err;
}

// Replaces the content of the path. A file mounted over it (a bind mount, as `ip netns exec` makes
// it) cannot be renamed over: it is rewritten in place.
rt::Error ReplaceFile(const Paths& p, const std::string& data) {
  if (!p.in_place) {
    rt::Error err = WriteAtomic(p.path, p.path + ".tunnel-tmp", data, 0644);
    if (!err) {
      SyncDir(p.path);
      return {};
    }
    const int e = rt::Errno(err);
    if (e != EBUSY && e != EXDEV) return err;
  }
  int fd = open(p.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return rt::OsError("open", p.path, errno);
  rt::Error err = WriteFd(fd, data, p.path);
  close(fd);
  return err;
}

// Keeps a copy of the original: the same symlink, the same bytes and mode, or a marker that
// there was none.
rt::Error SaveOriginal(const Paths& p) {
  if (Exists(p.saved) || Exists(p.none)) return {};
  struct stat st;
  if (lstat(p.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return rt::OsError("lstat", p.path, errno);
    int fd = open(p.none.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return rt::OsError("open", p.none, errno);
    close(fd);
    SyncDir(p.none);
    return {};
  }
  const std::string tmp = p.saved + ".tmp";
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 256, '\0');
    ssize_t n = readlink(p.path.c_str(), target.data(), target.size());
    if (n < 0) return rt::OsError("readlink", p.path, errno);
    target.resize(static_cast<size_t>(n));
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) return rt::OsError("symlink", tmp, errno);
    if (rename(tmp.c_str(), p.saved.c_str()) != 0) {
      int e = errno;
      unlink(tmp.c_str());
      return rt::OsError("rename", p.saved, e);
    }
  } else if (S_ISREG(st.st_mode)) {
    auto data = ReadAll(p.path);
    if (!data) return data.error();
    if (rt::Error err = WriteAtomic(p.saved, tmp, *data, st.st_mode & 07777)) return err;
  } else {
    return rt::OsError("save", p.path, EINVAL);
  }
  SyncDir(p.saved);
  return {};
}

// Whether the file at the path is the one this handler writes, also when a rewrite in place was
// cut short (an empty file or a part of our header).
rt::Result<bool> IsOurs(const Paths& p) {
  auto data = ReadAll(p.path);
  if (!data) {
    if (rt::Errno(data.error()) == ENOENT) return false;
    return data.error();
  }
  return data->starts_with(kHeader) || std::string_view(kHeader).starts_with(*data);
}

void DropCopy(const Paths& p) {
  unlink(p.saved.c_str());
  unlink(p.none.c_str());
  SyncDir(p.saved);
}

// Puts the saved original back and removes the copy. When a file of someone else's has replaced
// ours meanwhile (a DHCP client's, say), that one is the host's current file and stays: the copy
// is older than it.
rt::Error PutBack(const Paths& p) {
  const bool saved = Exists(p.saved), none = Exists(p.none);
  if (!saved && !none) return {};
  auto ours = IsOurs(p);
  if (!ours) return ours.error();
  if (!*ours) {
    DropCopy(p);
    return {};
  }
  if (saved) {
    if (p.in_place || rename(p.saved.c_str(), p.path.c_str()) != 0) {
      const int e = p.in_place ? EBUSY : errno;
      if (e != EBUSY && e != EXDEV) return rt::OsError("rename", p.path, e);
      // A file mounted over the path: copy the bytes back in place (through a saved symlink).
      auto data = ReadAll(p.saved);
      if (!data) return data.error();
      if (rt::Error err = ReplaceFile(p, *data)) return err;
      unlink(p.saved.c_str());
    }
    SyncDir(p.path);
  }
  if (none) {
    if (unlink(p.path.c_str()) != 0 && errno != ENOENT) {
      if (errno != EBUSY) return rt::OsError("unlink", p.path, errno);
      if (rt::Error err = ReplaceFile(p, "")) return err;
    }
    unlink(p.none.c_str());
    SyncDir(p.path);
  }
  return {};
}

// Saves the file at the path as the original unless it is ours; a file that replaced ours is the
// host's newer one and takes the old copy's place.
rt::Error KeepOriginal(const Paths& p) {
  auto ours = IsOurs(p);
  if (!ours) return ours.error();
  if (*ours) return {};
  DropCopy(p);
  return SaveOriginal(p);
}

rt::Result<int> TakeLock(const Paths& p) {
  for (int attempt = 0;; ++attempt) {
    int fd = open(p.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return rt::OsError("open", p.lock, errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      close(fd);
      return rt::OsError("lock", p.lock, e);
    }
    // An owner removes the lock file as it lets go: a lock won on a file that was opened before
    // and is no longer at the path excludes nobody, so open the path again.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && lstat(p.lock.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    close(fd);
    if (attempt == 10) return rt::OsError("lock", p.lock, EWOULDBLOCK);
  }
}

void DropLock(const Paths& p, int fd) {
  unlink(p.lock.c_str());
  close(fd);
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

void AddOnce(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// The session's settings merged with the original's as resolvconf merges an interface's
// settings with the others: the tunnel's entries first.
std::string Compose(const DNSConfig& cfg, const std::string& original) {
  std::vector<std::string> servers = DNSServerList(cfg);
  std::vector<std::string> search;
  for (const std::string& d : DNSDomainList(cfg)) {
    if (d != ".") AddOnce(search, d);
  }
  std::vector<std::string> orig_servers, orig_search, kept;
  std::istringstream in(original);
  for (std::string line; std::getline(in, line);) {
    auto w = Words(line);
    if (w.empty() || w[0][0] == '#' || w[0][0] == ';') continue;
    if (w[0] == "nameserver" && w.size() >= 2) {
      orig_servers.push_back(w[1]);
    } else if (w[0] == "search" || w[0] == "domain") {
      // The last search or domain line is the one the resolver uses.
      orig_search.assign(w.begin() + 1, w.end());
    } else if (w[0] == "options" || w[0] == "sortlist") {
      kept.push_back(line);
    }
  }
  // With every name routed through the tunnel the host's servers would leak queries.
  if (!cfg.RouteAllDomains) {
    for (const std::string& s : orig_servers) AddOnce(servers, s);
  }
  for (const std::string& s : orig_search) AddOnce(search, s);
  std::string out = kHeader;
  for (const std::string& s : servers) out += "nameserver " + s + "\n";
  if (!search.empty()) {
    out += "search";
    for (const std::string& s : search) out += " " + s;
    out += "\n";
  }
  for (const std::string& k : kept) out += k + "\n";
  return out;
}

class ResolvConfHandler final : public platformDNSHandler {
 public:
  explicit ResolvConfHandler(ResolvConfOptions opts) : p_(opts) {}
  ~ResolvConfHandler() override {
    std::lock_guard lk(mu_);
    if (lock_fd_ >= 0) Release();
  }

  rt::Error SetDNSConfig(const DNSConfig& cfg, const Interface&) override {
    if (rt::Error err = CheckDNSDomains(cfg)) return rt::Errorf("luid set dns: %w", err);
    std::lock_guard lk(mu_);
    const bool first = lock_fd_ < 0;
    if (first) {
      auto fd = TakeLock(p_);
      if (!fd) return rt::Errorf("luid set dns: %w", fd.error());
      lock_fd_ = *fd;
    }
    // A copy left by an owner that died is the true original: it goes back before saving.
    rt::Error err = first ? PutBack(p_) : rt::Error();
    if (!err) err = KeepOriginal(p_);
    if (err) {
      if (first) {
        DropLock(p_, lock_fd_);
        lock_fd_ = -1;
      }
      return rt::Errorf("luid set dns: %w", err);
    }
    std::string original;
    if (Exists(p_.saved)) {
      auto data = ReadAll(p_.saved);  // through a saved symlink; a dangling one reads as empty
      if (data) original = std::move(*data);
    }
    if (rt::Error err = ReplaceFile(p_, Compose(cfg, original))) {
      return rt::Errorf("luid set dns: %w", err);
    }
    return {};
  }

  rt::Error UnsetDNSConfig(const Interface&) override {
    std::lock_guard lk(mu_);
    if (lock_fd_ < 0) {
      // Nothing of ours is in place; a dead owner's leftovers are put back all the same.
      auto restored = RestoreResolvConf(ResolvConfOptions{p_.path, p_.saved});
      if (!restored && rt::Errno(restored.error()) != EWOULDBLOCK) {
        return rt::Errorf("luid flush dns: %w", restored.error());
      }
      return {};
    }
    if (rt::Error err = Release()) return rt::Errorf("luid flush dns: %w", err);
    return {};
  }

 private:
  rt::Error Release() {
    rt::Error err = PutBack(p_);
    // On failure the copy and the lock stay, so a later unset or the next run can finish.
    if (err) return err;
    DropLock(p_, lock_fd_);
    lock_fd_ = -1;
    return {};
  }

  Paths p_;
  std::mutex mu_;
  int lock_fd_ = -1;  // held while our settings are in place
};

}  // namespace

rt::Result<bool> RestoreResolvConf(const ResolvConfOptions& opts) {
  Paths p(opts);
  if (!Exists(p.saved) && !Exists(p.none)) return false;
  auto fd = TakeLock(p);
  if (!fd) return fd.error();
  rt::Error err = PutBack(p);
  if (err) {
    close(*fd);
    return err;
  }
  DropLock(p, *fd);
  return true;
}

std::unique_ptr<platformDNSHandler> NewResolvConfDNSHandler(ResolvConfOptions opts) {
  (void)RestoreResolvConf(opts);
  return std::make_unique<ResolvConfHandler>(std::move(opts));
}

}  // namespace tunnel::network
