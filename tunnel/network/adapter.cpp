#include "tunnel/network/adapter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <vector>

#include "pkg/rt/task.h"
#include "tunnel/network/host.h"
#include "tunnel/network/netlink.h"

namespace tunnel::network {

const rt::Error& ErrClosed() {
  static const rt::Error err = rt::NewError("file already closed");
  return err;
}

rt::Result<size_t> PlatformTunnelInterface::WriteV(std::span<const iovec> parts) {
  if (parts.size() == 1) {
    return Write({static_cast<const uint8_t*>(parts[0].iov_base), parts[0].iov_len});
  }
  std::vector<uint8_t> joined;
  for (const iovec& p : parts) {
    auto* b = static_cast<const uint8_t*>(p.iov_base);
    joined.insert(joined.end(), b, b + p.iov_len);
  }
  return Write(joined);
}

TunnelInterface::TunnelInterface(network::Interface intf, netaddr::Prefix addr, int64_t mtu,
                                 std::unique_ptr<PlatformTunnelInterface> platform)
    : network::Interface(std::move(intf)),
      addr_(std::move(addr)),
      mtu_(mtu),
      platform_(std::move(platform)) {}

TunnelInterface::~TunnelInterface() {
  if (!closed_) platform_->Close();
}

rt::Error TunnelInterface::Close() {
  closed_ = true;
  return platform_->Close();
}

namespace {

using nl::NlMsg;
using nl::NlSocket;

// A packet longer than the caller's buffer lands its tail here and is dropped, so the kernel
// never has to copy into a buffer we then copy again.
constexpr size_t kScratch = 64 * 1024;

// Counts one Read or Write for its whole duration, so Close releases the device only after it.
class InFlight {
 public:
  explicit InFlight(rt::WaitGroup& wg) : wg_(wg) { wg_.Add(); }
  ~InFlight() { wg_.Done(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  rt::WaitGroup& wg_;
};

class LinuxTun final : public PlatformTunnelInterface {
 public:
  LinuxTun(int fd, int efd, std::string name, bool vnet, std::string offloads)
      : fd_(fd), efd_(efd), name_(std::move(name)), vnet_(vnet), offloads_(std::move(offloads)) {}
  ~LinuxTun() override { Close(); }

  rt::Result<size_t> Read(std::span<uint8_t> buf) override {
    InFlight counted(inflight_);
    for (;;) {
      if (closed_.load()) return ErrClosed();
      iovec iov[2] = {{buf.data(), buf.size()}, {scratch_.data(), scratch_.size()}};
      ssize_t n = readv(fd_, iov, 2);
      if (n >= 0) return std::min(static_cast<size_t>(n), buf.size());
      if (errno == EINTR) continue;
      if (errno != EAGAIN)
        return rt::Errorf("receive packet: %w", rt::OsError("read", name_, errno));
      pollfd fds[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        return rt::Errorf("receive packet: %w", rt::OsError("poll", name_, errno));
      }
    }
  }

  rt::Result<size_t> Write(std::span<const uint8_t> packet) override {
    iovec one = {const_cast<uint8_t*>(packet.data()), packet.size()};
    return WriteV({&one, 1});
  }

  rt::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    InFlight counted(inflight_);
    if (closed_.load()) return ErrClosed();
    for (;;) {
      iovec iov[2] = {{buf.data(), buf.size()}, {scratch_.data(), scratch_.size()}};
      ssize_t n = readv(fd_, iov, 2);
      if (n >= 0) return std::min(static_cast<size_t>(n), buf.size());
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return size_t{0};
      return rt::Errorf("receive packet: %w", rt::OsError("read", name_, errno));
    }
  }

  rt::Result<size_t> WriteV(std::span<const iovec> parts) override {
    InFlight counted(inflight_);
    if (closed_.load()) return ErrClosed();
    for (;;) {
      ssize_t n = writev(fd_, parts.data(), static_cast<int>(parts.size()));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return rt::Errorf("send packet: %w", rt::OsError("write", name_, errno));
    }
  }

  bool VnetHdr() const override { return vnet_; }
  std::string Offloads() const override { return offloads_; }

  rt::Error Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!write(efd_, &one, sizeof(one));
    inflight_.Wait();
    // The device is not persistent: closing its last descriptor removes it from the host.
    close(fd_);
    close(efd_);
    return {};
  }

 private:
  int fd_;
  int efd_;
  std::string name_;
  const bool vnet_;
  const std::string offloads_;
  std::atomic<bool> closed_{false};
  rt::WaitGroup inflight_;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kScratch);
};

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// Turns the device's virtio header on and asks for checksum offload and TSO, and USO where the
// kernel has it (6.2 and later). Returns what took, or "" (a kernel without them: everything
// then works, one packet per read).
std::string EnableOffloads(int fd) {
  int sz = 10;
  if (ioctl(fd, TUNSETVNETHDRSZ, &sz) < 0) return "";
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (ioctl(fd, TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) == 0) {
    return "csum tso4 tso6 uso4 uso6";
  }
  if (ioctl(fd, TUNSETOFFLOAD, base) == 0) return "csum tso4 tso6";
  return "";
}

rt::Error LinkRequest(NlSocket& s, int index, const std::function<void(NlMsg&)>& fill) {
  NlMsg m(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = m.Extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  fill(m);
  return s.Call("netlink set link", m);
}

// Keeps IPv6 on (a host may default new interfaces to disable_ipv6) so IPv6 routes through the
// adapter work; the kernel then gives it no link-local address because of the address
// generation mode set below.
void KeepIPv6Enabled(const std::string& name) {
  const std::string path = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
  std::ifstream in(path);
  char c = 0;
  if (!(in >> c) || c != '1') return;
  std::ofstream out(path);
  out << "0\n";
}

rt::Error ConfigureLink(NlSocket& s, int index, const std::string& name, int64_t mtu) {
  auto link = SystemHost().LinkByIndex(index);
  if (!link) return rt::Errorf("get IP Interface: %w", link.error());
  if (mtu > 0) {
    rt::Error err = LinkRequest(s, index, [&](NlMsg& m) {
      mnl_attr_put_u32(m.hdr(), IFLA_MTU, static_cast<uint32_t>(mtu));
    });
    if (err) return rt::Errorf("set IP Interface: %w", err);
  }
  rt::Error err = LinkRequest(s, index, [](NlMsg& m) {
    nlattr* af = mnl_attr_nest_start(m.hdr(), IFLA_AF_SPEC);
    nlattr* in6 = mnl_attr_nest_start(m.hdr(), AF_INET6);
    mnl_attr_put_u8(m.hdr(), IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    mnl_attr_nest_end(m.hdr(), in6);
    mnl_attr_nest_end(m.hdr(), af);
  });
  // A kernel without IPv6 (booted with ipv6.disable=1) knows no IPv6 link settings: there is no
  // link-local address to suppress then.
  if (err && rt::Errno(err) != EAFNOSUPPORT) return rt::Errorf("set IP Interface: %w", err);
  KeepIPv6Enabled(name);
  // Up only now: the address generation mode must be in place before the link comes up.
  err = LinkRequest(s, index, [](NlMsg& m) {
    auto* ifi = m.Extra<ifinfomsg>();
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
  });
  if (err) return rt::Errorf("set IP Interface: %w", err);
  return {};
}

// Even without duplicate address detection the kernel makes an IPv6 address local (its route in
// the local table) from a work queue, a moment after adding it; until then packets to the address
// are dropped. The adapter is handed out once the address is usable (bounded: 2 s at most).
void WaitUntilLocal(NlSocket& s, const netaddr::Addr& ip) {
  for (int i = 0; i < 200; ++i) {
    NlMsg m(RTM_GETROUTE, 0);
    auto* rtm = m.Extra<rtmsg>();
    rtm->rtm_family = AF_INET6;
    rtm->rtm_dst_len = 128;
    m.PutAddr(RTA_DST, ip);
    bool local = false;
    rt::Error err = s.Call("netlink get route", m, [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type != RTM_NEWROUTE) return;
      local = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh))->rtm_type == RTN_LOCAL;
    });
    if (local) return;
    (void)err;  // no route yet is the same as not local yet
    usleep(10 * 1000);
  }
}

rt::Error ConfigureAddr(NlSocket& s, int index, const netaddr::Prefix& addr_in) {
  // Exactly one address: whatever the device had goes first (failures ignored).
  if (auto addrs = SystemHost().Addrs(index)) {
    for (const HostAddr& a : *addrs) {
      NlMsg m(RTM_DELADDR, NLM_F_ACK);
      auto* ifa = m.Extra<ifaddrmsg>();
      ifa->ifa_family = a.prefix.Addr().Is4() ? AF_INET : AF_INET6;
      ifa->ifa_prefixlen = static_cast<uint8_t>(a.prefix.Bits());
      ifa->ifa_index = static_cast<uint32_t>(index);
      m.PutAddr(IFA_LOCAL, a.prefix.Addr());
      s.Call("netlink delete address", m);
    }
  }
  const netaddr::Addr ip = addr_in.Addr().Unmap();
  int bits = addr_in.Bits();
  if (addr_in.Addr().Is4In6() && bits >= 96) bits -= 96;
  if (!ip.IsValid() || bits < 0 || bits > ip.BitLen()) {
    return rt::Errorf("set IP address: %w", rt::OsError("netlink add address", EINVAL));
  }
  NlMsg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  auto* ifa = m.Extra<ifaddrmsg>();
  ifa->ifa_family = ip.Is4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<uint8_t>(bits);
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // No duplicate address detection: nobody else is on a tunnel link, and DAD would hold the
  // address tentative (unusable) for a second or more.
  if (ip.Is6()) ifa->ifa_flags = IFA_F_NODAD;
  m.PutAddr(IFA_LOCAL, ip);
  m.PutAddr(IFA_ADDRESS, ip);
  if (ip.Is6()) mnl_attr_put_u32(m.hdr(), IFA_FLAGS, IFA_F_NODAD);
  if (rt::Error err = s.Call("netlink add address", m)) {
    return rt::Errorf("set IP address: %w", err);
  }
  if (ip.Is6()) WaitUntilLocal(s, ip);
  return {};
}

rt::Result<std::unique_ptr<TunnelInterface>> CreateLinuxTun(std::string_view name_in,
                                                            const netaddr::Prefix& addr,
                                                            int64_t mtu, const TunOptions& opts) {
  const std::string name(name_in);
  int fd = open(opts.device_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return rt::Errorf("wintun create adaptor: %w", rt::OsError("open", opts.device_path, errno));
  }
  ifreq ifr{};
  if (name.empty() || name.size() >= IFNAMSIZ) {
    close(fd);
    return rt::Errorf("wintun create adaptor: %w", rt::OsError("ioctl TUNSETIFF", name, EINVAL));
  }
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (opts.offloads) ifr.ifr_flags |= IFF_VNET_HDR;
  int rc = ioctl(fd, TUNSETIFF, &ifr);
  if (rc < 0 && errno == EINVAL && opts.offloads) {
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;  // a kernel without the virtio header
    rc = ioctl(fd, TUNSETIFF, &ifr);
  }
  if (rc < 0) {
    int e = errno;
    close(fd);
    return rt::Errorf("wintun create adaptor: %w", rt::OsError("ioctl TUNSETIFF", name, e));
  }
  const std::string dev(ifr.ifr_name);
  // With the header but no offloads the device still carries the header, only never a GSO
  // packet.
  const bool vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  const std::string offloads = vnet ? EnableOffloads(fd) : "";

  // From here on closing `fd` removes the device again.
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
    int e = errno;
    const char* op = efd < 0 ? "eventfd" : "fcntl";
    if (efd >= 0) close(efd);
    close(fd);
    return rt::Errorf("start session: %w", rt::OsError(op, dev, e));
  }
  auto tun = std::make_unique<LinuxTun>(fd, efd, dev, vnet, offloads);

  auto fail = [&](rt::Error err) -> rt::Error {
    tun->Close();
    return rt::Errorf("configure interface: %w", err);
  };
  auto sock = NlSocket::Open();
  if (!sock) {
    return fail(rt::Errorf("configure interface mtu: %w",
                           rt::Errorf("get IP Interface: %w", sock.error())));
  }
  // Any socket answers SIOCGIFINDEX for its own network namespace.
  if (ioctl((*sock)->fd(), SIOCGIFINDEX, &ifr) < 0) {
    return fail(rt::Errorf(
        "configure interface mtu: %w",
        rt::Errorf("get IP Interface: %w", rt::OsError("ioctl SIOCGIFINDEX", dev, errno))));
  }
  const int index = ifr.ifr_ifindex;
  if (rt::Error err = ConfigureLink(**sock, index, dev, mtu)) {
    return fail(rt::Errorf("configure interface mtu: %w", err));
  }
  if (rt::Error err = ConfigureAddr(**sock, index, addr)) {
    return fail(rt::Errorf("configure interface address: %w", err));
  }
  return std::make_unique<TunnelInterface>(Interface::FromIndex(index), addr, mtu, std::move(tun));
}

}  // namespace

rt::Result<std::unique_ptr<TunnelInterface>> newTunnelInterface(std::string_view name,
                                                                const netaddr::Prefix& addr,
                                                                int64_t mtu,
                                                                const TunOptions& opts) {
  auto t = CreateLinuxTun(name, addr, mtu, opts);
  if (!t) return rt::Errorf("new wintun interface: %w", t.error());
  return t;
}

}  // namespace tunnel::network
