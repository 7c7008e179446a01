/*
 * Finds out which sockets are bound to a TCP or UDP address on Linux, and which user and processes
 * hold them. The list of sockets comes from the kernel's sock_diag netlink interface or from the
 * text tables under /proc, and both paths produce the same Listener records. Two filters then pick
 * the entries that concern one address: one asks who would receive traffic sent to it, the other
 * also covers a wildcard address as a whole. On top of these, one function describes the holders
 * for a message and another demands that root owns each matching TCP listener. No state is kept
 * between calls, so a result is a snapshot that may be outdated by the time it is used.
 */
#include "pkg/common/listenowner/listenowner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace listenowner {
namespace {

// The kernel's TCP state number of a listening socket (include/net/tcp_states.h).
constexpr int kTcpListen = 10;
// A dump of a host's listeners arrives in a few messages; each read waits at most this long.
constexpr int kNetlinkWaitMs = 2000;

// Closes its descriptor on every return path. Copying is deleted because two owners would close
// the same number twice, possibly hitting a descriptor opened in between. A negative value may be
// held, so a failed socket or open call can be wrapped first and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

netaddr::Addr AddrFromWords(const uint32_t* words, uint8_t family) {
  if (family == AF_INET) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), words, b.size());
    return netaddr::AddrFrom4(b);
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), words, b.size());
  return netaddr::AddrFrom16(b);
}

// One listener of a SOCK_DIAG_BY_FAMILY reply, with the IPV6_V6ONLY flag from its attributes.
Listener FromDiag(const nlmsghdr* h) {
  // The caller must already have checked that the message is long enough for this structure;
  // nothing here checks it again.
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  Listener l;
  l.local =
      netaddr::AddrPort(AddrFromWords(m->id.idiag_src, m->idiag_family), ntohs(m->id.idiag_sport));
  l.uid = m->idiag_uid;
  l.inode = m->idiag_inode;
  // What remains after the header and the fixed part is the attribute area. RTA_NEXT lowers len as
  // it advances, and RTA_OK ends the loop when no whole attribute is left.
  int len = static_cast<int>(h->nlmsg_len) - NLMSG_LENGTH(sizeof(*m));
  for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
      l.v6only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
    }
  }
  return l;
}

// Sends one dump request and appends the replies to out until the kernel marks the end. On an
// error, out may already hold part of the list. The state filter is a bit mask indexed by state
// number, so listening sockets alone are 1 << 10.
rt::Error DumpFamily(int fd, uint8_t family, Protocol proto, uint32_t seq,
                     std::vector<Listener>& out) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = proto == Protocol::kTCP ? IPPROTO_TCP : IPPROTO_UDP;
  // A UDP socket is "close" while unconnected and "established" once connected: all of them.
  msg.req.idiag_states = proto == Protocol::kTCP ? 1u << kTcpListen : ~0u;
  // The port id stays zero, which in netlink addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return rt::OsError("sock_diag send", errno);
  }
  std::vector<uint32_t> buf(16 * 1024);  // 64 KiB, aligned for the message headers
  for (;;) {
    // Waiting in poll first keeps recv from blocking forever if the reply never comes. The limit
    // applies to each wait, not to the whole dump, and a signal starts the wait afresh.
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kNetlinkWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return rt::OsError("sock_diag poll", errno);
    if (r == 0) return rt::OsError("sock_diag recv", ETIMEDOUT);
    ssize_t n = ::recv(fd, buf.data(), buf.size() * sizeof(uint32_t), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::OsError("sock_diag recv", errno);
    }
    int len = static_cast<int>(n);
    // One datagram can carry several messages, and a dump can span several datagrams. Running out
    // of messages here only leads to the next read; NLMSG_DONE is the sole successful end.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;  // a late reply to an earlier request
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) continue;  // an acknowledgement, not a failure
        // The kernel reports errors as negative errno values, so -13 is turned into 13 before it
        // is wrapped.
        return rt::OsError("sock_diag", e->error < 0 ? -e->error : e->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      // A message shorter than the fixed structure would make FromDiag read beyond it.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return rt::OsError("sock_diag", EPROTO);
      }
      out.push_back(FromDiag(h));
    }
  }
}

// Both families are asked over one socket, with sequence numbers 1 and 2 so that a leftover reply
// to the first request cannot be counted in the second. If either dump fails, the whole result is
// an error and no partial list is returned.
rt::Result<std::vector<Listener>> FromSockDiag(Protocol proto) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return rt::OsError("sock_diag socket", errno);
  std::vector<Listener> out;
  if (rt::Error err = DumpFamily(fd.get(), AF_INET, proto, 1, out)) return err;
  if (rt::Error err = DumpFamily(fd.get(), AF_INET6, proto, 2, out)) return err;
  return out;
}

// Reads until end of file instead of asking for the size first, because files under /proc commonly
// report a size of zero.
rt::Result<std::string> ReadWhole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return rt::OsError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::OsError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// /proc/thread-self, not /proc/self: the table of the calling thread's own network namespace,
// which a thread may have entered on its own.
rt::Result<std::vector<Listener>> FromProcNet(Protocol proto) {
  std::vector<Listener> out;
  // A missing table is tolerated for IPv6 only; without the IPv4 table the call fails.
  for (bool v6 : {false, true}) {
    const std::string path = std::string("/proc/thread-self/net/") +
                             (proto == Protocol::kTCP ? "tcp" : "udp") + (v6 ? "6" : "");
    auto text = ReadWhole(path);
    if (!text) {
      // No IPv6 in this kernel or namespace: no IPv6 listeners either.
      if (v6 && rt::Errno(text.error()) == ENOENT) continue;
      return text.error();
    }
    auto parsed = ParseProcNet(*text, v6, proto);
    if (!parsed) return rt::Errorf("%s: %w", path, parsed.error());
    out.insert(out.end(), parsed->begin(), parsed->end());
  }
  return out;
}

// Succeeds only if the whole text is hexadecimal and fits 32 bits. Empty text, trailing characters
// and a 0x prefix are all refused.
bool ParseHex(std::string_view s, uint32_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// Runs of blanks count as one separator, so the padding in front of a row yields no empty field.
// The views point into line and are valid only as long as its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

rt::Result<std::vector<Listener>> ParseProcNet(std::string_view text, bool v6, Protocol proto) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  // ...": the address is the in-memory words of the kernel's address printed as native hex
  // numbers, the port and the state plain hex.
  std::vector<Listener> out;
  const size_t addr_digits = v6 ? 32 : 8;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line_no++ == 0) continue;  // the column titles
    auto f = Fields(line);
    if (f.empty()) continue;
    auto bad = [&] { return rt::Errorf("line %d: unreadable socket entry", line_no); };
    // The highest column used is f[9], the inode, hence at least ten fields.
    if (f.size() < 10) return bad();
    uint32_t state = 0;
    if (!ParseHex(f[3], &state)) return bad();
    // Other TCP states are dropped before their address is parsed; for UDP each row is kept.
    if (proto == Protocol::kTCP && state != kTcpListen) continue;
    std::string_view local = f[1];
    size_t colon = local.find(':');
    // Requiring the colon exactly after the address digits also catches a missing colon, and
    // guarantees that the 8-digit slices below lie within the text.
    if (colon != addr_digits) return bad();
    uint32_t words[4] = {};
    for (size_t w = 0; w < addr_digits / 8; ++w) {
      if (!ParseHex(local.substr(w * 8, 8), &words[w])) return bad();
    }
    uint32_t port = 0;
    // Without the range check the later cast to 16 bits would silently turn 10016 hex into port
    // 22.
    if (!ParseHex(local.substr(colon + 1), &port) || port > 0xffff) return bad();
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || end != f[7].data() + f[7].size()) return bad();
    uint64_t inode = 0;
    auto [iend, iec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (iec != std::errc() || iend != f[9].data() + f[9].size()) return bad();
    Listener l;
    l.local = netaddr::AddrPort(AddrFromWords(words, v6 ? AF_INET6 : AF_INET),
                                static_cast<uint16_t>(port));
    l.uid = uid;
    l.inode = inode;
    out.push_back(l);
  }
  return out;
}

// A named source is used alone and its error returned as it is. Only kAuto falls back, from
// sock_diag to /proc, and when both fail the message carries both reasons.
rt::Result<std::vector<Listener>> Listeners(Source source, Protocol proto) {
  switch (source) {
    case Source::kSockDiag:
      return FromSockDiag(proto);
    case Source::kProcNet:
      return FromProcNet(proto);
    case Source::kAuto:
      break;
  }
  auto diag = FromSockDiag(proto);
  if (diag) return diag;
  auto proc = FromProcNet(proto);
  if (proc) return proc;
  return rt::Errorf("read %s: %s; %w", proto == Protocol::kTCP ? "TCP listeners" : "UDP sockets",
                    diag.error().text(), proc.error());
}

std::vector<Listener> ListenersFor(const std::vector<Listener>& all,
                                   const netaddr::AddrPort& addr) {
  const netaddr::Addr target = addr.Addr().Unmap().WithZone("");
  std::vector<Listener> out;
  for (const Listener& l : all) {
    if (l.local.Port() != addr.Port()) continue;
    const netaddr::Addr& bound = l.local.Addr();
    bool takes = false;
    if (target.Is4()) {
      if (bound.Is4()) {
        takes = bound == target || bound.IsUnspecified();
      } else if (bound.Is4In6()) {
        takes = bound.Unmap() == target || bound.Unmap().IsUnspecified();
      } else {
        takes = bound.IsUnspecified() && !l.v6only;
      }
    } else if (bound.Is6() && !bound.Is4In6()) {
      // An IPv4-mapped socket never takes a real IPv6 target. The zone is dropped on this side
      // too, so the same link-local address on another interface also matches.
      takes = bound.WithZone("") == target || bound.IsUnspecified();
    }
    if (takes) out.push_back(l);
  }
  return out;
}

std::vector<Listener> HoldersOf(const std::vector<Listener>& all, const netaddr::AddrPort& addr) {
  const netaddr::Addr target = addr.Addr().Unmap().WithZone("");
  if (!target.IsUnspecified()) return ListenersFor(all, addr);
  std::vector<Listener> out;
  for (const Listener& l : all) {
    if (l.local.Port() != addr.Port()) continue;
    const netaddr::Addr& bound = l.local.Addr();
    const bool v4 = bound.Is4() || bound.Is4In6();
    if (target.Is4() ? (v4 || (bound.IsUnspecified() && !l.v6only)) : !bound.Is4()) {
      out.push_back(l);
    }
  }
  return out;
}

// Walks the descriptor links of each process and compares them with the "socket:[inode]" text the
// kernel shows. Several processes can share one socket, for example after a fork, so the result is
// a list, with each process named once. Processes whose descriptors cannot be read are skipped, so
// an empty result does not prove that there is no holder.
std::vector<pid_t> PidsOf(uint64_t inode) {
  std::vector<pid_t> out;
  if (inode == 0) return out;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* p = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(p->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const std::string dir = "/proc/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) continue;  // gone meanwhile, or not ours to read
    bool found = false;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      // The longest wanted text is 29 bytes: 8 for "socket:[", 20 digits and the bracket. A longer
      // link is cut at 64 bytes and cannot match. readlinkat adds no terminating zero, so the
      // comparison uses the returned length.
      char link[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == want) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Builds text such as "uid 0 pid 812, uid 1000 pid ?". An empty string means either that nothing
// was found or that the list could not be read, so it suits a hint in a message, not a decision.
std::string DescribeHolders(const netaddr::AddrPort& addr, Protocol proto) {
  auto all = Listeners(Source::kAuto, proto);
  if (!all) return "";
  std::string out;
  for (const Listener& l : HoldersOf(*all, addr)) {
    if (!out.empty()) out += ", ";
    out += "uid " + std::to_string(l.uid);
    const std::vector<pid_t> pids = PidsOf(l.inode);
    if (pids.empty()) out += " pid ?";
    for (pid_t pid : pids) out += " pid " + std::to_string(pid);
  }
  return out;
}

rt::Error RequireRootListener(const netaddr::AddrPort& addr, Source source) {
  auto all = Listeners(source);
  if (!all) return all.error();
  const std::vector<Listener> candidates = ListenersFor(*all, addr);
  // Without this check an empty list would pass the loop below and count as success.
  if (candidates.empty()) return rt::Errorf("no TCP listener on %s", addr.String());
  // Each candidate must belong to root, because a specific and a wildcard listener can share the
  // port and this code does not determine which of them would get a connection.
  for (const Listener& l : candidates) {
    if (l.uid != 0) {
      return rt::Errorf("the listener on %s belongs to uid %d, not to root", addr.String(),
                        static_cast<int64_t>(l.uid));
    }
  }
  return {};
}

}  // namespace listenowner
