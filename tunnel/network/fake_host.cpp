/*
 * Keeps links, addresses and routes in maps and a vector behind `mu_`, and plays the host's part
 * against them. Operations that have an `Op` ask `Injected` first, so a simulated failure leaves
 * the tables untouched. Changes are made under `mu_`, copied out, and reported through `Notify`
 * once the lock is gone. Each watch has a second lock, `cb_mu`, which is held around its callback
 * and is what `Stop` waits on.
 */
#include "tunnel/network/fake_host.h"

#include <errno.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

namespace tunnel::network {

struct FakeHost::WatchState {
  std::mutex cb_mu;  // held while a callback runs, so Stop waits for it
  bool stopped = false;
  AddrCallback on_addr;
  RouteCallback on_route;
};

// Shares its state with the host's `watches_` list, so neither has to outlive the other. `Stop`
// takes `cb_mu`, which waits out a running callback; from then on `Notify` sees `stopped` and
// skips the watch. A callback must not stop its own watch, because `cb_mu` is not recursive.
class FakeHost::FakeWatch final : public Watch {
 public:
  explicit FakeWatch(std::shared_ptr<WatchState> s) : s_(std::move(s)) {}
  ~FakeWatch() override { Stop(); }
  rt::Error Stop() override {
    std::lock_guard lk(s_->cb_mu);
    s_->stopped = true;
    return {};
  }

 private:
  std::shared_ptr<WatchState> s_;
};

namespace {
int FamilyOf(const netaddr::Prefix& p) { return p.Addr().Is4() ? AF_INET : AF_INET6; }

bool SameHop(const HostRoute& a, const HostRoute& b) {
  auto norm = [](const netaddr::Addr& x) { return x.IsValid() ? x : netaddr::IPv4Unspecified(); };
  netaddr::Addr x = norm(a.next_hop), y = norm(b.next_hop);
  if (x.IsUnspecified() && y.IsUnspecified()) return true;
  return x.Unmap() == y.Unmap();
}
}  // namespace

FakeHost::FakeHost() = default;
FakeHost::~FakeHost() = default;

// The caller holds `mu_`. Each call uses up one count: with after=2 and times=1, two calls pass,
// the third fails and erases the entry, and the fourth passes again.
rt::Error FakeHost::Injected(Op op) {
  auto it = inject_.find(op);
  if (it == inject_.end() || it->second.times == 0) return {};
  if (it->second.after > 0) {
    it->second.after--;
    return {};
  }
  const int e = it->second.errnum;
  if (--it->second.times == 0) inject_.erase(it);
  return rt::OsError("fake host", e);
}

void FakeHost::InjectError(Op op, int errnum, int times, int after) {
  std::lock_guard lk(mu_);
  // Overwrites what is left of an earlier injection for the same operation; `times` of 0 disarms
  // it.
  inject_[op] = {errnum, times, after};
}

int FakeHost::ActiveWatches() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& w : watches_) {
    // Takes `cb_mu` inside `mu_`, so the count waits for a running callback and must not be asked
    // for from within one.
    std::lock_guard wl(w->cb_mu);
    if (!w->stopped) ++n;
  }
  return n;
}

rt::Result<std::vector<HostRoute>> FakeHost::Routes(int family) {
  std::lock_guard lk(mu_);
  if (rt::Error err = Injected(Op::kRoutes)) return err;
  std::vector<HostRoute> out;
  for (const HostRoute& r : routes_) {
    if (family == AF_UNSPEC || FamilyOf(r.destination) == family) out.push_back(r);
  }
  return out;
}

rt::Error FakeHost::AddRoute(const HostRoute& r) { return NewRoute(r, true); }

rt::Error FakeHost::PrependRoute(const HostRoute& r) { return NewRoute(r, false); }

// Both adds end here; `exclusive` decides whether any route in the slot is a conflict or only an
// identical one. The route is normalised in a copy, and that copy is what gets stored and
// reported.
rt::Error FakeHost::NewRoute(const HostRoute& r_in, bool exclusive) {
  HostRoute r = r_in;
  {
    std::lock_guard lk(mu_);
    if (rt::Error err = Injected(Op::kAddRoute)) return err;
    if (!r.destination.IsValid()) return rt::OsError("fake host", EINVAL);
    if (links_.count(r.if_index) == 0) return rt::OsError("fake host", ENODEV);
    const bool v6 = FamilyOf(r.destination) == AF_INET6;
    // Has to come before the scan: an IPv6 route given with metric 0 must collide with one stored
    // as 1024. The protocol default below is needed early for the same reason, as the duplicate
    // test compares it.
    if (v6 && r.metric == 0) r.metric = 1024;
    if (r.protocol == 0) r.protocol = RTPROT_BOOT;
    // In front of the routes with the same destination and metric for IPv4, behind them for IPv6.
    auto at = routes_.end();
    for (auto it = routes_.begin(); it != routes_.end(); ++it) {
      if (it->destination != r.destination || it->metric != r.metric) continue;
      if (exclusive) return rt::OsError("fake host", EEXIST);
      // The scan runs through the whole slot before anything is inserted, so an identical route is
      // found wherever it sits.
      if (it->if_index == r.if_index && SameHop(*it, r) && it->protocol == r.protocol) {
        return rt::OsError("fake host", EEXIST);
      }
      // With A and B already in the slot, IPv4 keeps the first match and gives C, A, B; IPv6 moves
      // past each match and gives A, B, C. With no match `at` stays at the end and the route is
      // appended.
      if (v6 || at == routes_.end()) at = v6 ? it + 1 : it;
    }
    routes_.insert(at, r);
  }
  NotifyRoute(MonitorEventType::MonitorEventAdd, r);
  return {};
}

// Does not consult `Injected` or check that the interface exists; `BestRoute` passes over routes
// whose link is unknown.
void FakeHost::ReplaceRoute(const HostRoute& r_in) {
  HostRoute r = r_in;
  if (r.protocol == 0) r.protocol = RTPROT_BOOT;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const HostRoute& x) {
      return x.destination == r.destination && x.metric == r.metric;
    });
    if (it != routes_.end()) {
      *it = r;
    } else {
      routes_.push_back(r);
    }
  }
  NotifyRoute(MonitorEventType::MonitorEventAdd, r);
}

// Unset fields of `r` act as wildcards, and the first match in table order goes. A route with just
// a destination therefore deletes the first one to that prefix. The stored route is copied before
// the erase, so watchers get its real interface, hop, metric and protocol.
rt::Error FakeHost::DelRoute(const HostRoute& r) {
  HostRoute gone;
  {
    std::lock_guard lk(mu_);
    if (rt::Error err = Injected(Op::kDelRoute)) return err;
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const HostRoute& x) {
      return x.destination == r.destination && (r.if_index == 0 || x.if_index == r.if_index) &&
             (!r.next_hop.IsValid() || r.next_hop.IsUnspecified() || SameHop(x, r)) &&
             (r.metric == 0 || x.metric == r.metric) &&
             (r.protocol == 0 || x.protocol == r.protocol);
    });
    if (it == routes_.end()) return rt::OsError("fake host", ESRCH);
    gone = *it;
    routes_.erase(it);
  }
  NotifyRoute(MonitorEventType::MonitorEventDelete, gone);
  return {};
}

rt::Result<HostRoute> FakeHost::BestRoute(const netaddr::Addr& dst_in) {
  std::lock_guard lk(mu_);
  if (rt::Error err = Injected(Op::kBestRoute)) return err;
  const netaddr::Addr dst = dst_in.Unmap().WithZone("");
  if (!dst.IsValid()) return rt::OsError("fake host", EAFNOSUPPORT);
  const HostRoute* best = nullptr;
  for (const HostRoute& r : routes_) {
    auto l = links_.find(r.if_index);
    if (l == links_.end() || !l->second.link.up || !r.destination.Contains(dst)) continue;
    if (best == nullptr || r.destination.Bits() > best->destination.Bits() ||
        (r.destination.Bits() == best->destination.Bits() && r.metric < best->metric)) {
      best = &r;
    }
  }
  if (best == nullptr) return rt::OsError("fake host", ENETUNREACH);
  return *best;
}

rt::Result<std::vector<HostLink>> FakeHost::Links() {
  std::lock_guard lk(mu_);
  if (rt::Error err = Injected(Op::kLinks)) return err;
  std::vector<HostLink> out;
  for (const auto& [i, l] : links_) out.push_back(l.link);
  return out;
}

rt::Result<HostLink> FakeHost::LinkByIndex(int index) {
  std::lock_guard lk(mu_);
  if (rt::Error err = Injected(Op::kLinkByIndex)) return err;
  auto it = links_.find(index);
  if (it == links_.end()) return rt::OsError("fake host", ENODEV);
  return it->second.link;
}

rt::Result<std::vector<HostAddr>> FakeHost::Addrs(int index) {
  std::lock_guard lk(mu_);
  if (rt::Error err = Injected(Op::kAddrs)) return err;
  auto it = links_.find(index);
  if (it == links_.end()) return rt::OsError("fake host", ENODEV);
  return it->second.addrs;
}

rt::Result<uint32_t> FakeHost::InterfaceMetric(int index, int family) {
  std::lock_guard lk(mu_);
  if (rt::Error err = Injected(Op::kInterfaceMetric)) return err;
  auto it = links_.find(index);
  if (it == links_.end()) return rt::OsError("fake host", ENODEV);
  auto m = it->second.metric.find(family);
  // An existing interface without a metric for this family reports 0; only an unknown index is an
  // error.
  return m == it->second.metric.end() ? 0u : m->second;
}

// The two public watch calls each pass one empty callback, and `NotifyAddr` and `NotifyRoute` use
// that emptiness to tell the kinds apart. The state is in the list before `mu_` is released, so
// changes made after the call returns reach it.
rt::Result<std::unique_ptr<Watch>> FakeHost::AddWatch(Op op, AddrCallback on_addr,
                                                      RouteCallback on_route) {
  std::lock_guard lk(mu_);
  if (rt::Error err = Injected(op)) return err;
  auto s = std::make_shared<WatchState>();
  s->on_addr = std::move(on_addr);
  s->on_route = std::move(on_route);
  watches_.push_back(s);
  return std::unique_ptr<Watch>(new FakeWatch(s));
}

rt::Result<std::unique_ptr<Watch>> FakeHost::WatchAddrs(AddrCallback cb) {
  return AddWatch(Op::kWatchAddrs, std::move(cb), {});
}

rt::Result<std::unique_ptr<Watch>> FakeHost::WatchRoutes(RouteCallback cb) {
  return AddWatch(Op::kWatchRoutes, {}, std::move(cb));
}

// Must be called without `mu_`. The list is copied so that callbacks run with `mu_` free and can
// query the host. A watch added during a round is not part of it, and one stopped before its turn
// is skipped. A callback must not change the host in a way that notifies, since that would lock
// its own `cb_mu` again.
void FakeHost::Notify(const std::function<void(WatchState&)>& call) {
  std::vector<std::shared_ptr<WatchState>> ws;
  {
    std::lock_guard lk(mu_);
    ws = watches_;
  }
  for (auto& w : ws) {
    std::lock_guard wl(w->cb_mu);
    if (!w->stopped) call(*w);
  }
}

void FakeHost::NotifyAddr(MonitorEventType t, const HostAddr& a) {
  Notify([&](WatchState& w) {
    if (w.on_addr) w.on_addr(t, a);
  });
}

void FakeHost::NotifyRoute(MonitorEventType t, const HostRoute& r) {
  Notify([&](WatchState& w) {
    if (w.on_route) w.on_route(t, r);
  });
}

int FakeHost::AddLink(std::string name, bool up, uint32_t mtu) {
  std::lock_guard lk(mu_);
  // Indexes are not reused after a removal, so a stale one yields ENODEV instead of another link.
  const int index = next_index_++;
  Link l;
  l.link = HostLink{index, std::move(name), mtu, up ? unsigned(IFF_UP | IFF_RUNNING) : 0u, up, {}};
  links_[index] = std::move(l);
  return index;
}

// Routes through the link stay in the table; `BestRoute` ignores them while it is down. The
// updates go out even if the state was already the same, but not for an unknown index.
void FakeHost::SetLinkUp(int index, bool up) {
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(index);
    if (it == links_.end()) return;
    it->second.link.up = up;
    it->second.link.flags = up ? unsigned(IFF_UP | IFF_RUNNING) : 0u;
  }
  // As the Linux host does: a link change is an update of both default routes.
  NotifyRoute(MonitorEventType::MonitorEventUpdate,
              HostRoute{netaddr::PrefixFrom(netaddr::IPv4Unspecified(), 0), {}, 0, 0});
  NotifyRoute(MonitorEventType::MonitorEventUpdate,
              HostRoute{netaddr::PrefixFrom(netaddr::IPv6Unspecified(), 0), {}, 0, 0});
}

// Watchers see the deletions first, then the down and up updates, then the network routes being
// added. Routes that were added by hand do not return, and the link ends up whatever its state was
// before.
void FakeHost::FlapLink(int index) {
  std::vector<HostRoute> gone;
  std::vector<HostAddr> addrs;
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(index);
    if (it == links_.end()) return;
    addrs = it->second.addrs;
    gone = TakeRoutesOf(index);
  }
  for (const HostRoute& r : gone) NotifyRoute(MonitorEventType::MonitorEventDelete, r);
  SetLinkUp(index, false);
  SetLinkUp(index, true);
  for (const HostAddr& a : addrs) {
    // Goes through the ordinary add, so it uses up counts of an injection armed for `kAddRoute`.
    if (HostRoute r = NetworkRoute(index, a.prefix); r.destination.IsValid()) PrependRoute(r);
  }
}

HostRoute FakeHost::NetworkRoute(int index, const netaddr::Prefix& p) {
  const netaddr::Prefix net =
      netaddr::PrefixFrom(p.Addr().Unmap(), p.Addr().Is4In6() ? p.Bits() - 96 : p.Bits()).Masked();
  if (!net.IsValid() || net.IsSingleIP()) return {};
  const bool v4 = net.Addr().Is4();
  return {net, v4 ? netaddr::IPv4Unspecified() : netaddr::IPv6Unspecified(), index, v4 ? 0u : 256u,
          RTPROT_KERNEL};
}

std::vector<HostRoute> FakeHost::TakeRoutesOf(int index) {
  std::vector<HostRoute> out;
  for (auto r = routes_.begin(); r != routes_.end();) {
    if (r->if_index == index) {
      out.push_back(*r);
      // `erase` invalidates the iterator, so the loop goes on from the one it returns.
      r = routes_.erase(r);
    } else {
      ++r;
    }
  }
  return out;
}

// The link and its routes go under one lock, so no reader finds the link gone and its routes still
// there. A second call for the same index does nothing.
void FakeHost::RemoveLink(int index) {
  std::vector<HostRoute> routes;
  std::vector<HostAddr> addrs;
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(index);
    if (it == links_.end()) return;
    addrs = it->second.addrs;
    links_.erase(it);
    routes = TakeRoutesOf(index);
  }
  for (const HostAddr& a : addrs) NotifyAddr(MonitorEventType::MonitorEventDelete, a);
  for (const HostRoute& r : routes) NotifyRoute(MonitorEventType::MonitorEventDelete, r);
}

void FakeHost::SetInterfaceMetric(int index, int family, uint32_t metric) {
  std::lock_guard lk(mu_);
  auto it = links_.find(index);
  if (it != links_.end()) it->second.metric[family] = metric;
}

rt::Error FakeHost::AddAddr(int index, const netaddr::Prefix& p) {
  HostAddr a{index, p};
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(index);
    if (it == links_.end()) return rt::OsError("fake host", ENODEV);
    for (const HostAddr& x : it->second.addrs) {
      if (x.prefix.Addr() == p.Addr()) return rt::OsError("fake host", EEXIST);
    }
    it->second.addrs.push_back(a);
  }
  NotifyAddr(MonitorEventType::MonitorEventAdd, a);
  // As the kernel does: the address's network becomes reachable on the link.
  if (HostRoute r = NetworkRoute(index, p); r.destination.IsValid()) PrependRoute(r);
  return {};
}

rt::Error FakeHost::DelAddr(int index, const netaddr::Prefix& p) {
  HostAddr a{index, p};
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(index);
    if (it == links_.end()) return rt::OsError("fake host", ENODEV);
    auto& v = it->second.addrs;
    auto x = std::find_if(v.begin(), v.end(), [&](const HostAddr& h) { return h.prefix == p; });
    if (x == v.end()) return rt::OsError("fake host", EADDRNOTAVAIL);
    v.erase(x);
  }
  NotifyAddr(MonitorEventType::MonitorEventDelete, a);
  return {};
}

}  // namespace tunnel::network
