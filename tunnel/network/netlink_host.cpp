// Host over rtnetlink. Every operation opens its own socket, so the operations need no lock and
// act in the network namespace of the calling thread.

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "tunnel/network/host.h"
#include "tunnel/network/netlink.h"

namespace tunnel::network {

// Serves routes, links and addresses of a Linux machine by turning each request into a netlink
// message and parsing the replies into plain host records. Table reads collect into a vector that
// is emptied whenever the dump restarts, and route additions and deletions share one message
// builder. Watches differ from requests: each keeps a notification socket and a thread, and its
// callbacks run on that thread until it is stopped. When notifications are lost, a watch sends
// made-up update events so that the receiver reads the state again.
std::string String(MonitorEventType t) {
  switch (t) {
    case MonitorEventType::MonitorEventAdd:
      return "MonitorEventAdd";
    case MonitorEventType::MonitorEventDelete:
      return "MonitorEventDelete";
    case MonitorEventType::MonitorEventUpdate:
      return "MonitorEventUpdate";
  }
  return "unknown";
}

namespace {

using nl::NlMsg;
using nl::NlSocket;

// Stands for "no gateway" in a next hop and, with length 0, for the default destination. A family
// other than AF_INET6 yields the IPv4 form.
netaddr::Addr Unspecified(int family) {
  return family == AF_INET6 ? netaddr::IPv6Unspecified() : netaddr::IPv4Unspecified();
}

// An absent attribute gives an invalid address, which callers can test for. The payload length,
// not the family in the message header, is what the address is built from.
netaddr::Addr AttrAddr(const nlattr* a) {
  if (a == nullptr) return {};
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  return netaddr::AddrFromSlice(std::span<const uint8_t>(p, mnl_attr_get_payload_len(a)));
}

// Main-table unicast routes of one RTM_*ROUTE message (several for a multipath route). With
// `any_table` the message is taken whatever its table and type (the answer of a route lookup).
std::vector<HostRoute> ParseRoute(const nlmsghdr* nlh, bool any_table) {
  std::vector<HostRoute> out;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return out;
  auto tb = nl::ParseAttrs(nlh, sizeof(rtmsg), RTA_MAX);
  // The header field has only 8 bits, so a table number above 255 fits only in the attribute,
  // which therefore takes precedence.
  const uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (!any_table) {
    // Leaves out entries such as local, broadcast and blackhole routes, which are no candidates
    // for a gateway.
    if (table != RT_TABLE_MAIN || rtm->rtm_type != RTN_UNICAST) return out;
    // Cloned entries are cached results of lookups, not configured routes.
    if (rtm->rtm_flags & RTM_F_CLONED) return out;
  }
  netaddr::Addr dst = tb[RTA_DST] ? AttrAddr(tb[RTA_DST]) : Unspecified(rtm->rtm_family);
  HostRoute r;
  r.destination = netaddr::PrefixFrom(dst, rtm->rtm_dst_len);
  r.metric = tb[RTA_PRIORITY] ? mnl_attr_get_u32(tb[RTA_PRIORITY]) : 0;
  r.protocol = rtm->rtm_protocol;
  if (tb[RTA_MULTIPATH] != nullptr) {
    const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(tb[RTA_MULTIPATH]));
    int left = static_cast<int>(mnl_attr_get_payload_len(tb[RTA_MULTIPATH]));
    // The entry must have room for its header, claim at least that header, and end within the
    // payload. The second check also guarantees progress: a length of 0 would otherwise loop
    // forever.
    while (left >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
           nh->rtnh_len <= left) {
      HostRoute hop = r;
      hop.if_index = nh->rtnh_ifindex;
      // Stays unspecified if the hop carries no gateway attribute, which marks it as directly
      // connected.
      hop.next_hop = Unspecified(rtm->rtm_family);
      const auto* attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(nh) +
                                                         RTNH_ALIGN(sizeof(rtnexthop)));
      // What follows the 8-byte hop header. An IPv4 hop with just a gateway has length 16, leaving
      // 8 bytes: a 4-byte attribute header and the address.
      int alen = nh->rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
      while (mnl_attr_ok(attr, alen)) {
        if (mnl_attr_get_type(attr) == RTA_GATEWAY) hop.next_hop = AttrAddr(attr);
        // Subtract before moving on, because the length is read from the current attribute.
        alen -= MNL_ALIGN(attr->nla_len);
        attr = mnl_attr_next(attr);
      }
      out.push_back(hop);
      // Same order as above: the length belongs to the current hop. Alignment padding can take the
      // signed count below zero, which ends the loop.
      left -= RTNH_ALIGN(nh->rtnh_len);
      nh = RTNH_NEXT(nh);
    }
    return out;
  }
  r.next_hop = tb[RTA_GATEWAY] ? AttrAddr(tb[RTA_GATEWAY]) : Unspecified(rtm->rtm_family);
  r.if_index = tb[RTA_OIF] ? static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF])) : 0;
  out.push_back(r);
  return out;
}

std::optional<HostLink> ParseLink(const nlmsghdr* nlh) {
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  // The table points into the socket's receive buffer, which the next datagram overwrites, so the
  // name and hardware address are copied out below.
  auto tb = nl::ParseAttrs(nlh, sizeof(ifinfomsg), IFLA_MAX);
  HostLink l;
  l.index = ifi->ifi_index;
  l.flags = ifi->ifi_flags;
  // IFF_RUNNING reflects the operational state, so an interface that is enabled but has no carrier
  // counts as down. The raw flags remain available for other tests.
  l.up = (ifi->ifi_flags & IFF_RUNNING) != 0;
  if (tb[IFLA_IFNAME]) l.name = mnl_attr_get_str(tb[IFLA_IFNAME]);
  if (tb[IFLA_MTU]) l.mtu = mnl_attr_get_u32(tb[IFLA_MTU]);
  if (tb[IFLA_ADDRESS]) {
    const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(tb[IFLA_ADDRESS]));
    std::vector<uint8_t> hw(p, p + mnl_attr_get_payload_len(tb[IFLA_ADDRESS]));
    // The loopback's address is all zeros: no address at all.
    if (std::any_of(hw.begin(), hw.end(), [](uint8_t b) { return b != 0; })) {
      l.hardware_addr = std::move(hw);
    }
  }
  return l;
}

std::optional<HostAddr> ParseAddrMsg(const nlmsghdr* nlh) {
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return std::nullopt;
  auto tb = nl::ParseAttrs(nlh, sizeof(ifaddrmsg), IFA_MAX);
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is always our own address.
  netaddr::Addr a = tb[IFA_LOCAL] ? AttrAddr(tb[IFA_LOCAL]) : AttrAddr(tb[IFA_ADDRESS]);
  // Reached with an invalid address when the message has neither attribute.
  if (!a.IsValid()) return std::nullopt;
  return HostAddr{static_cast<int>(ifa->ifa_index), netaddr::PrefixFrom(a, ifa->ifa_prefixlen)};
}

// Without groups the socket blocks on reads and receives no notifications among its replies.
rt::Result<std::unique_ptr<NlSocket>> Open() { return NlSocket::Open(); }

void FillRouteMsg(NlMsg& m, const HostRoute& r, bool add) {
  const netaddr::Addr dst = r.destination.Addr();
  const int family = dst.Is4() ? AF_INET : AF_INET6;
  auto* rtm = m.Extra<rtmsg>();
  rtm->rtm_family = static_cast<uint8_t>(family);
  rtm->rtm_dst_len = static_cast<uint8_t>(r.destination.Bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  // In a delete this scope matches any scope. Zero would mean RT_SCOPE_UNIVERSE and would miss an
  // IPv4 on-link route, whose scope is link.
  rtm->rtm_scope = RT_SCOPE_NOWHERE;
  const bool has_gw = r.next_hop.IsValid() && !r.next_hop.IsUnspecified() &&
                      (r.next_hop.Unmap().Is4() == dst.Is4());
  // A delete with protocol 0 matches any protocol.
  rtm->rtm_protocol = r.protocol;
  if (add) {
    if (r.protocol == 0) rtm->rtm_protocol = RTPROT_BOOT;
    rtm->rtm_type = RTN_UNICAST;
    // The kernel refuses an IPv4 gateway on a route of link scope, so the scope has to follow
    // has_gw.
    rtm->rtm_scope = has_gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  }
  m.PutAddr(RTA_DST, dst);
  if (has_gw) m.PutAddr(RTA_GATEWAY, dst.Is4() ? r.next_hop.Unmap() : r.next_hop);
  // Index 0 leaves the interface open: the kernel derives it from the gateway on an add and
  // matches any interface on a delete.
  if (r.if_index != 0) mnl_attr_put_u32(m.hdr(), RTA_OIF, static_cast<uint32_t>(r.if_index));
  // Named in a delete too (Linux takes a metric of 0 there as any metric).
  mnl_attr_put_u32(m.hdr(), RTA_PRIORITY, r.metric);
}

// One notification socket and the thread that reads it.
class NetlinkWatch final : public Watch {
 public:
  using Handler = std::function<void(const nlmsghdr*)>;
  using Overflow = std::function<void()>;

  static rt::Result<std::unique_ptr<Watch>> Start(unsigned groups, Handler on_msg,
                                                  Overflow on_overflow) {
    // The socket joins its groups here, so changes made before the thread first polls are queued
    // rather than missed.
    auto sock = NlSocket::Open(groups);
    if (!sock) return sock.error();
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return rt::OsError("eventfd", errno);
    auto w = std::unique_ptr<NetlinkWatch>(new NetlinkWatch(std::move(*sock), efd));
    // The thread is started only on the finished object. It uses a raw pointer, which stays valid
    // because the destructor joins the thread before anything is released.
    w->thread_ =
        std::thread([raw = w.get(), on_msg = std::move(on_msg),
                     on_overflow = std::move(on_overflow)] { raw->Loop(on_msg, on_overflow); });
    return std::unique_ptr<Watch>(std::move(w));
  }

  ~NetlinkWatch() override {
    Stop();
    close(efd_);
  }

  // May be called repeatedly: the lock and the joinable check let one call join and later ones
  // pass. It must not be called from a callback, since that runs on the thread being joined.
  rt::Error Stop() override {
    std::lock_guard lk(stop_mu_);
    if (thread_.joinable()) {
      // An eventfd takes an 8-byte value. The loop never reads it back, so the descriptor stays
      // readable and the wake-up works even if written before the poll begins.
      uint64_t one = 1;
      (void)!write(efd_, &one, sizeof(one));
      thread_.join();
    }
    // Only after the join, because the loop uses the socket until it returns.
    sock_.reset();
    return {};
  }

 private:
  NetlinkWatch(std::unique_ptr<NlSocket> s, int efd) : sock_(std::move(s)), efd_(efd) {}

  void Loop(const Handler& on_msg, const Overflow& on_overflow) {
    for (;;) {
      pollfd fds[2] = {{sock_->fd(), POLLIN, 0}, {efd_, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a stop takes precedence and notifications still queued are
      // not delivered.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        rt::Error err = sock_->Drain(on_msg);
        // Notifications were lost: the receiver must re-read the state.
        if (err && (rt::Errno(err) == ENOBUFS || rt::Errno(err) == ENOSPC)) on_overflow();
      }
    }
  }

  std::unique_ptr<NlSocket> sock_;
  int efd_;
  std::thread thread_;
  std::mutex stop_mu_;
};

class LinuxHost final : public Host {
 public:
  rt::Result<std::vector<HostRoute>> Routes(int family) override {
    auto s = Open();
    if (!s) return s.error();
    NlMsg m(RTM_GETROUTE, NLM_F_DUMP);
    m.Extra<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
    std::vector<HostRoute> out;
    // An interrupted dump has already delivered entries; clearing them keeps routes from appearing
    // twice after the restart.
    rt::Error err = (*s)->Dump(
        "netlink dump routes", m, [&] { out.clear(); },
        [&](const nlmsghdr* nlh) {
          for (HostRoute& r : ParseRoute(nlh, false)) out.push_back(std::move(r));
        });
    if (err) return err;
    return out;
  }

  // With NLM_F_EXCL an existing route is left alone and the caller gets EEXIST.
  rt::Error AddRoute(const HostRoute& r) override { return NewRoute(r, NLM_F_CREATE | NLM_F_EXCL); }

  // NLM_F_CREATE without NLM_F_EXCL: `ip route prepend`.
  rt::Error PrependRoute(const HostRoute& r) override { return NewRoute(r, NLM_F_CREATE); }

  rt::Error DelRoute(const HostRoute& r) override {
    if (!r.destination.IsValid()) return rt::OsError("netlink delete route", EINVAL);
    auto s = Open();
    if (!s) return s.error();
    NlMsg m(RTM_DELROUTE, NLM_F_ACK);
    // The metric is part of the match, so deleting with metric 100 leaves a route to the same
    // destination with metric 200 in place.
    FillRouteMsg(m, r, false);
    return (*s)->Call("netlink delete route", m);
  }

  rt::Result<HostRoute> BestRoute(const netaddr::Addr& dst_in) override {
    const netaddr::Addr dst = dst_in.Unmap().WithZone("");
    if (!dst.IsValid()) return rt::OsError("netlink get route", EAFNOSUPPORT);
    auto s = Open();
    if (!s) return s.error();
    NlMsg m(RTM_GETROUTE, 0);
    auto* rtm = m.Extra<rtmsg>();
    rtm->rtm_family = dst.Is4() ? AF_INET : AF_INET6;
    // Full length, 32 or 128: the question is about one address. The answer describes that address
    // too, so its destination is not the prefix of the matching table entry.
    rtm->rtm_dst_len = static_cast<uint8_t>(dst.BitLen());
    m.PutAddr(RTA_DST, dst);
    std::optional<HostRoute> found;
    rt::Error err = (*s)->Call("netlink get route", m, [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type != RTM_NEWROUTE || found) return;
      // Any table and type is accepted, because the lookup follows the routing rules: the host's
      // own address, for instance, is answered from the local table with type local.
      auto rs = ParseRoute(nlh, true);
      if (!rs.empty()) found = rs.front();
    });
    if (err) return err;
    // An unreachable destination normally arrives as the kernel's error above; this covers an
    // acknowledgement without a usable route.
    if (!found) return rt::OsError("netlink get route", ENETUNREACH);
    return *found;
  }

  rt::Result<std::vector<HostLink>> Links() override {
    auto s = Open();
    if (!s) return s.error();
    NlMsg m(RTM_GETLINK, NLM_F_DUMP);
    m.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
    std::vector<HostLink> out;
    rt::Error err = (*s)->Dump(
        "netlink dump links", m, [&] { out.clear(); },
        [&](const nlmsghdr* nlh) {
          if (auto l = ParseLink(nlh)) out.push_back(std::move(*l));
        });
    if (err) return err;
    return out;
  }

  rt::Result<HostLink> LinkByIndex(int index) override {
    // An unset index is reported like a missing device, without asking the kernel.
    if (index <= 0) return rt::OsError("netlink get link", ENODEV);
    auto s = Open();
    if (!s) return s.error();
    NlMsg m(RTM_GETLINK, 0);
    m.Extra<ifinfomsg>()->ifi_index = index;
    std::optional<HostLink> found;
    rt::Error err = (*s)->Call("netlink get link", m, [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type == RTM_NEWLINK && !found) found = ParseLink(nlh);
    });
    if (err) return err;
    if (!found) return rt::OsError("netlink get link", ENODEV);
    return *found;
  }

  rt::Result<std::vector<HostAddr>> Addrs(int index) override {
    auto s = Open();
    if (!s) return s.error();
    NlMsg m(RTM_GETADDR, NLM_F_DUMP);
    auto* ifa = m.Extra<ifaddrmsg>();
    ifa->ifa_family = AF_UNSPEC;
    ifa->ifa_index = static_cast<uint32_t>(index);
    std::vector<HostAddr> out;
    rt::Error err = (*s)->Dump(
        "netlink dump addresses", m, [&] { out.clear(); },
        [&](const nlmsghdr* nlh) {
          auto a = ParseAddrMsg(nlh);
          // Kernels without strict checking ignore the index in the request and send the addresses
          // of every interface, so the filter is applied again here.
          if (a && a->if_index == index) out.push_back(std::move(*a));
        });
    if (err) return err;
    return out;
  }

  rt::Result<uint32_t> InterfaceMetric(int index, int) override {
    // The lookup serves only to turn a missing interface into an error.
    auto l = LinkByIndex(index);
    if (!l) return l.error();
    // Linux has no metric per interface, so a route's own metric is its effective one: 100 stays
    // 100.
    return 0u;
  }

  rt::Result<std::unique_ptr<Watch>> WatchAddrs(AddrCallback cb) override {
    auto on_msg = [cb](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type != RTM_NEWADDR && nlh->nlmsg_type != RTM_DELADDR) return;
      auto a = ParseAddrMsg(nlh);
      if (!a) return;
      // The kernel also sends RTM_NEWADDR when an existing address is modified, for example its
      // lifetime, so an add does not prove that the address is new.
      cb(nlh->nlmsg_type == RTM_DELADDR ? MonitorEventType::MonitorEventDelete
                                        : MonitorEventType::MonitorEventAdd,
         *a);
    };
    auto on_overflow = [cb] {
      // Index 0 and the unspecified address name no real entry; the event only says that something
      // changed. One goes out per family, so a receiver that filters by version still gets its
      // own.
      cb(MonitorEventType::MonitorEventUpdate,
         HostAddr{0, netaddr::PrefixFrom(Unspecified(AF_INET), 32)});
      cb(MonitorEventType::MonitorEventUpdate,
         HostAddr{0, netaddr::PrefixFrom(Unspecified(AF_INET6), 128)});
    };
    return NetlinkWatch::Start(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, on_msg, on_overflow);
  }

  rt::Result<std::unique_ptr<Watch>> WatchRoutes(RouteCallback cb) override {
    // Linux drops the routes of an interface that goes down without a route notification, and
    // marks them dead on carrier loss without one: a link change is reported as an update of
    // both default routes so that the receiver re-reads the table.
    auto defaults = [cb] {
      for (int family : {AF_INET, AF_INET6}) {
        cb(MonitorEventType::MonitorEventUpdate,
           HostRoute{netaddr::PrefixFrom(Unspecified(family), 0), Unspecified(family), 0, 0});
      }
    };
    auto on_msg = [cb, defaults](const nlmsghdr* nlh) {
      switch (nlh->nlmsg_type) {
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
          // A replaced route arrives as RTM_NEWROUTE with NLM_F_REPLACE set and is told apart from
          // a new one by that flag alone.
          MonitorEventType t =
              nlh->nlmsg_type == RTM_DELROUTE      ? MonitorEventType::MonitorEventDelete
              : (nlh->nlmsg_flags & NLM_F_REPLACE) ? MonitorEventType::MonitorEventUpdate
                                                   : MonitorEventType::MonitorEventAdd;
          // A multipath route gives one callback per hop; a route outside the main table gives
          // none.
          for (const HostRoute& r : ParseRoute(nlh, false)) cb(t, r);
          break;
        }
        // Link messages also come for changes that leave the routes alone, such as a new MTU, so
        // the receiver has to compare after reading again.
        case RTM_NEWLINK:
        case RTM_DELLINK:
          defaults();
          break;
        default:
          break;
      }
    };
    // The link group is what delivers the link messages handled above. Lost notifications get the
    // same answer as a link change: read both default routes again.
    return NetlinkWatch::Start(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK, on_msg,
                               defaults);
  }

 private:
  static rt::Error NewRoute(const HostRoute& r, uint16_t flags) {
    if (!r.destination.IsValid()) return rt::OsError("netlink add route", EINVAL);
    auto s = Open();
    if (!s) return s.error();
    NlMsg m(RTM_NEWROUTE, flags | NLM_F_ACK);
    FillRouteMsg(m, r, true);
    return (*s)->Call("netlink add route", m);
  }
};

}  // namespace

Host& SystemHost() {
  // Created once, on first use, even with several threads calling. It is never deleted, so threads
  // still running at process exit can keep using it.
  static LinuxHost* host = new LinuxHost();
  return *host;
}

}  // namespace tunnel::network
