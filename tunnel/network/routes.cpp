#include "tunnel/network/routes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <unordered_map>

#include "tunnel/network/host.h"
#include "tunnel/network/texts.h"

namespace tunnel::network {

bool Route::IsDefault() const {
  const netaddr::Addr& a = Destination.Addr();
  return Destination.Bits() == 0 &&
         (a == netaddr::IPv4Unspecified() || a == netaddr::IPv6Unspecified());
}

int64_t Route::GetEffectiveMetric(Host& host) const {
  const int family = VersionOf(Destination.Addr()) == IPVersion::kIPv4 ? AF_INET : AF_INET6;
  auto index = Interface.Index();
  if (!index) return Metric;
  auto m = host.InterfaceMetric(*index, family);
  if (!m) return Metric;
  return Metric + static_cast<int64_t>(*m);
}

std::string Route::String() const {
  return rt::Sprintf("Destination:[%s] NextHop:[%s] Interface:[%s] Metric:[%d]", Destination,
                     NextHop, Interface.String(), Metric);
}

namespace {

// Linux's "no such route" answers: ESRCH from the route table, ENODEV when the interface (the
// adapter, closed meanwhile) is already gone and its routes with it.
bool NotFound(const rt::Error& err) {
  const int e = rt::Errno(err);
  return e == ESRCH || e == ENOENT || e == ENODEV;
}

// The agent's route on the host.
rt::Result<HostRoute> ToHost(const Route& r) {
  auto index = r.Interface.Index();
  if (!index) return index.error();
  return HostRoute{r.Destination, r.NextHop, *index, static_cast<uint32_t>(r.Metric),
                   kAgentRouteProtocol};
}

Route FromHost(const HostRoute& r) {
  Route route;
  route.Destination = r.destination;
  route.NextHop = r.next_hop;
  route.Interface = Interface::FromIndex(r.if_index);
  route.Metric = r.metric;
  return route;
}

// On Linux a default route shares its slot (destination and metric) with the host's default
// route, and the first route of a slot is the one a plain delete or a replace reaches: while the
// tunnel's route held the host's slot, the host's DHCP client could not add its default route back
// ("File exists"), `ip route replace default` took the tunnel's route instead of the host's, and
// once the tunnel's route went the host had no default route at all. A default route into the
// tunnel is therefore carried as the two halves of its family's addresses: each is more specific
// than any default route, so it wins whatever the host's metric, and the default route's slot stays
// the host's alone for the whole session. Routes around the tunnel, exclusions, are all longer than
// a half (with the full tunnel the subnet manager refuses a /1 as well as a /0), so they still win.
bool CarriedAsHalves(const Route& r) { return r.IsTunRt && r.IsDefault(); }

std::array<netaddr::Prefix, 2> Halves(const netaddr::Prefix& p) {
  if (p.Addr().Is4()) {
    return {netaddr::MustParsePrefix("0.0.0.0/1"), netaddr::MustParsePrefix("128.0.0.0/1")};
  }
  return {netaddr::MustParsePrefix("::/1"), netaddr::MustParsePrefix("8000::/1")};
}

class HostRouteHandler final : public platformRouteHandler {
 public:
  explicit HostRouteHandler(Host& host) : host_(host) {}

  rt::Result<bool> AddRoute(const Route& r) override {
    auto hr = ToHost(r);
    if (!hr) return rt::Errorf("luid add route: %w", hr.error());
    if (!CarriedAsHalves(r)) return add(*hr, r.IsTunRt);
    // A half alone would send half of the traffic around the tunnel: when the second half fails,
    // the first goes again if this call created it. Should that delete fail too, the half is left
    // on the session's own adapter, and goes with the adapter's routes at the end of the session.
    std::vector<HostRoute> created;
    for (const netaddr::Prefix& half : Halves(r.Destination)) {
      HostRoute h = *hr;
      h.destination = half;
      auto c = add(h, true);
      if (!c) {
        for (const HostRoute& x : created) (void)host_.DelRoute(x);
        return c;
      }
      if (*c) created.push_back(h);
    }
    // A half that was there already is a route of the agent's protocol on the session's own
    // adapter, which nobody else makes: deleting both halves with the route reaches nothing of
    // another owner's.
    return !created.empty();
  }

  rt::Error DelRoute(const Route& r) override {
    auto hr = ToHost(r);
    if (!hr) return rt::Errorf("luid delete route: %w", hr.error());
    if (!CarriedAsHalves(r)) return del(*hr);
    // The second half goes also when the first cannot.
    rt::Error last;
    for (const netaddr::Prefix& half : Halves(r.Destination)) {
      HostRoute h = *hr;
      h.destination = half;
      if (rt::Error err = del(h)) last = err;
    }
    return last;
  }

  rt::Error FlushRoutes(const network::Interface& intf) override {
    auto index = intf.Index();
    if (!index) return rt::Errorf("luid flush routes: %w", index.error());
    auto routes = host_.Routes(AF_INET);
    if (!routes) return rt::Errorf("luid flush routes: %w", routes.error());
    rt::Error last;
    for (const HostRoute& r : *routes) {
      if (r.if_index != *index) continue;
      rt::Error err = host_.DelRoute(r);
      if (err && !NotFound(err)) last = err;
    }
    if (last) return rt::Errorf("luid flush routes: %w", last);
    return {};
  }

  rt::Error ResetRoutingEnv() override { return {}; }
  rt::Error SetRoutingEnv() override { return {}; }

 private:
  // True when the host created the route, false when its slot was taken.
  rt::Result<bool> add(const HostRoute& hr, bool intoTunnel) {
    rt::Error err = host_.AddRoute(hr);
    // The slot is taken; a route into the tunnel must still win, in front of the host's. Only an
    // identical route of ours stops it then.
    if (err && rt::Errno(err) == EEXIST && intoTunnel) err = host_.PrependRoute(hr);
    if (err && rt::Errno(err) == EEXIST) return false;
    if (err) return rt::Errorf("luid add route: %w", err);
    return true;
  }

  rt::Error del(const HostRoute& hr) {
    rt::Error err = host_.DelRoute(hr);
    if (err && !NotFound(err)) return rt::Errorf("luid delete route: %w", err);
    return {};
  }

  Host& host_;
};

// Every listed route on an interface that is up.
rt::Result<std::vector<Route>> getRoutes(Host& host, IPVersion v) {
  auto rows = host.Routes(AddressFamily(v));
  if (!rows) return rt::Errorf("get ip forward table: %w", rows.error());
  auto links = host.Links();
  if (!links) return rt::Errorf("get ip forward table: %w", links.error());
  std::unordered_map<int, bool> up;
  for (const HostLink& l : *links) up[l.index] = l.up;
  std::vector<Route> out;
  for (const HostRoute& r : *rows) {
    auto it = up.find(r.if_index);
    if (it == up.end() || !it->second) continue;
    out.push_back(FromHost(r));
  }
  return out;
}

rt::Result<std::vector<Route>> Filter(Host& host, IPVersion v, bool defaults) {
  auto all = getRoutes(host, v);
  if (!all) return rt::Errorf("get routes: %w", all.error());
  std::vector<Route> out;
  for (Route& r : *all) {
    if (r.IsDefault() == defaults) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::unique_ptr<platformRouteHandler> NewHostRouteHandler(Host& host) {
  return std::make_unique<HostRouteHandler>(host);
}

RouteHandler::RouteHandler(std::unique_ptr<platformRouteHandler> prh, common::Logger* logger)
    : prh_(std::move(prh)), logger_(logger != nullptr ? logger : &nullLogger_) {}

rt::Error RouteHandler::SetRoutingEnv() {
  {
    std::lock_guard lk(mu_);
    routesAdded_.clear();
  }
  return prh_->SetRoutingEnv();
}

rt::Error RouteHandler::AddRoute(const Route& r) {
  auto created = prh_->AddRoute(r);
  if (!created) return rt::Errorf("add route: %w", created.error());
  if (!*created) {
    logger_->Infof(texts::kRouteAlreadyPresent, r.String());
    return {};
  }
  std::lock_guard lk(mu_);
  routesAdded_[r.Destination] = r;
  return {};
}

rt::Error RouteHandler::DelRoute(const Route& r) {
  if (rt::Error err = prh_->DelRoute(r)) return rt::Errorf("del route: %w", err);
  std::lock_guard lk(mu_);
  routesAdded_.erase(r.Destination);
  return {};
}

rt::Error RouteHandler::ResetRoutingEnv(const network::Interface& adapter) {
  std::map<netaddr::Prefix, Route> added;
  {
    std::lock_guard lk(mu_);
    added.swap(routesAdded_);
  }
  for (const auto& [dst, r] : added) prh_->DelRoute(r);
  prh_->FlushRoutes(adapter);
  return prh_->ResetRoutingEnv();
}

std::map<netaddr::Prefix, Route> RouteHandler::Added() const {
  std::lock_guard lk(mu_);
  return routesAdded_;
}

rt::Result<std::vector<Route>> GetLocalRoutes(Host& host, IPVersion v) {
  return Filter(host, v, false);
}

rt::Result<std::vector<Route>> GetDefaultRoutes(Host& host, IPVersion v) {
  return Filter(host, v, true);
}

rt::Result<std::vector<Route>> RemoveAgentRoutes(Host& host) {
  auto rows = host.Routes(AF_UNSPEC);
  if (!rows) return rt::Errorf("remove agent routes: %w", rows.error());
  std::vector<Route> out;
  rt::Error last;
  for (const HostRoute& r : *rows) {
    if (r.protocol != kAgentRouteProtocol) continue;
    rt::Error err = host.DelRoute(r);
    if (!err) {
      out.push_back(FromHost(r));
    } else if (!NotFound(err)) {
      last = err;
    }
  }
  if (last) return rt::Errorf("remove agent routes: %w", last);
  return out;
}

RoutesClaim::~RoutesClaim() { close(fd_); }

rt::Result<std::unique_ptr<RoutesClaim>> ClaimNamespaceRoutes(const std::string& dir) {
  struct stat ns;
  if (stat("/proc/thread-self/ns/net", &ns) != 0) {
    return rt::OsError("stat", "/proc/thread-self/ns/net", errno);
  }
  const std::string path = rt::Sprintf("%s/zeltd-netns-%d.lock", dir, ns.st_ino);
  // The file stays: removing it would let a second process lock a new file while the first still
  // holds the old one.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return rt::OsError("open", path, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    return rt::OsError("lock", path, e);
  }
  return std::make_unique<RoutesClaim>(fd);
}

rt::Result<bool> IsDefaultRoutePresent(Host& host) {
  auto r = GetDefaultRoutes(host, IPVersion::kIPv4);
  if (!r) return rt::Errorf("get routes: %w", r.error());
  return !r->empty();
}

}  // namespace tunnel::network
