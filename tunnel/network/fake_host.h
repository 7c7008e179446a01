// An in-memory Host for tests of everything above the network layer.
//
// It keeps interfaces (with an up flag and per-family interface metrics), their addresses and one
// route table with Linux's rules: both adds take an IPv6 metric of 0 as 1024 and keep the route's
// protocol (RTPROT_BOOT when 0); `AddRoute` fails with EEXIST when a route with the same
// destination and metric is there; `PrependRoute` puts an IPv4 route in front of the routes with
// the same destination and metric and an IPv6 route behind them, and fails with EEXIST only for an
// identical route (protocol included); `DelRoute` matches metric and protocol only when they are
// not 0 and fails with ESRCH when nothing matches; the best route is the longest matching prefix
// on an interface that is up, lowest metric first, then table order; adding an address adds the
// route to its network on the interface (protocol RTPROT_KERNEL); removing an interface removes
// its routes and addresses. Every change is reported to the watches synchronously, on the thread
// that made it, after the fake's lock is released. `InjectError` makes the next calls of one
// operation (both adds count as kAddRoute) fail with an errno.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/network/host.h"

namespace tunnel::network {

class FakeHost final : public Host {
 public:
  enum class Op {
    kRoutes,
    kAddRoute,
    kDelRoute,
    kBestRoute,
    kLinks,
    kLinkByIndex,
    kAddrs,
    kInterfaceMetric,
    kWatchAddrs,
    kWatchRoutes,
  };

  FakeHost();
  ~FakeHost() override;

  // Host.
  rt::Result<std::vector<HostRoute>> Routes(int family) override;
  rt::Error AddRoute(const HostRoute& r) override;
  rt::Error PrependRoute(const HostRoute& r) override;
  rt::Error DelRoute(const HostRoute& r) override;
  rt::Result<HostRoute> BestRoute(const netaddr::Addr& dst) override;
  rt::Result<std::vector<HostLink>> Links() override;
  rt::Result<HostLink> LinkByIndex(int index) override;
  rt::Result<std::vector<HostAddr>> Addrs(int index) override;
  rt::Result<uint32_t> InterfaceMetric(int index, int family) override;
  rt::Result<std::unique_ptr<Watch>> WatchAddrs(AddrCallback cb) override;
  rt::Result<std::unique_ptr<Watch>> WatchRoutes(RouteCallback cb) override;

  // Test controls. Indexes are given out from 1 upwards.
  int AddLink(std::string name, bool up = true, uint32_t mtu = 1500);
  void SetLinkUp(int index, bool up);
  // As Linux does when a link is set down and up again: every route through it goes (reported
  // as deleted), then the routes to its addresses' networks come back.
  void FlapLink(int index);
  void RemoveLink(int index);
  void SetInterfaceMetric(int index, int family, uint32_t metric);
  rt::Error AddAddr(int index, const netaddr::Prefix& p);
  rt::Error DelAddr(int index, const netaddr::Prefix& p);
  // The next `times` calls of `op` fail with `errnum`, once `after` more calls have passed.
  void InjectError(Op op, int errnum, int times = 1, int after = 0);
  // As `ip route replace` does for IPv4: the first route with the same destination and metric is
  // replaced in its place (reported as added), or the route is added when there is none.
  void ReplaceRoute(const HostRoute& r);
  // Registered watches that have not been stopped.
  int ActiveWatches() const;

 private:
  struct WatchState;
  class FakeWatch;
  struct Link {
    HostLink link;
    std::vector<HostAddr> addrs;
    std::map<int, uint32_t> metric;
  };

  rt::Error Injected(Op op);
  rt::Error NewRoute(const HostRoute& r, bool exclusive);
  // Removes the routes through an interface and returns them; the caller holds `mu_`.
  std::vector<HostRoute> TakeRoutesOf(int index);
  // The route to the network of an address, as the kernel adds it; invalid for a host address.
  static HostRoute NetworkRoute(int index, const netaddr::Prefix& p);
  rt::Result<std::unique_ptr<Watch>> AddWatch(Op op, AddrCallback on_addr, RouteCallback on_route);
  // Calls `call` for each watch that is not stopped, outside the fake's lock.
  void Notify(const std::function<void(WatchState&)>& call);
  void NotifyAddr(MonitorEventType t, const HostAddr& a);
  void NotifyRoute(MonitorEventType t, const HostRoute& r);

  mutable std::mutex mu_;
  int next_index_ = 1;
  std::map<int, Link> links_;
  std::vector<HostRoute> routes_;
  struct Injection {
    int errnum = 0;
    int times = 0;  // calls left that fail
    int after = 0;  // calls left that pass first
  };
  std::map<Op, Injection> inject_;
  std::vector<std::shared_ptr<WatchState>> watches_;
};

}  // namespace tunnel::network
