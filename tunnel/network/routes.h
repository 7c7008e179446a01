// Host routes of a tunnel session: adding and deleting them with a record of what was added,
// so the end of the session removes every one, and listing the host's routes.
//
// The caller decides each route's destination, next hop, interface and metric; this layer
// carries them out unchanged. On Linux a route is named by destination and metric: a route added
// beside an existing one with the same destination and metric (a full-tunnel default route beside
// the host's default route) is put in front of it, as `ip route prepend` does, so the host uses
// it (IPv4; an IPv6 route added so is kept behind the existing one, so an IPv6 route that must
// win takes a lower metric, and Linux takes an IPv6 metric of 0 as 1024). Adding a route that is
// already there (same destination, metric, interface and next hop) and deleting a route that is not
// there both count as success.
//
// Thread-safety: `AddRoute` and `DelRoute` may run on several threads at once (the record has its
// own lock; the host call runs outside it). `ResetRoutingEnv` runs once no add or delete can run.
// The listing functions hold no state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"
#include "tunnel/network/interface.h"

namespace tunnel::network {

class Host;

struct Route {
  netaddr::Prefix Destination;
  // The unspecified address (0.0.0.0 or ::): straight onto the interface's link.
  netaddr::Addr NextHop;
  network::Interface Interface;
  // Carried for the caller; the host operations do not use it.
  bool IsTunRt = false;
  // Written to the host as an unsigned 32-bit number.
  int64_t Metric = 0;
  // Carried for the caller.
  int64_t MTU = 0;

  // 0.0.0.0/0 or ::/0 exactly.
  bool IsDefault() const;
  // The route's metric plus its interface's metric for the destination's family (the route's
  // metric alone when that cannot be read).
  int64_t GetEffectiveMetric(Host& host) const;
  // "Destination:[%s] NextHop:[%s] Interface:[%s] Metric:[%d]"
  std::string String() const;
};

// The platform's route operations.
class platformRouteHandler {
 public:
  virtual ~platformRouteHandler() = default;
  // Errors "luid add route: %w"; an identical route already there is success.
  virtual rt::Error AddRoute(const Route& r) = 0;
  // Errors "luid delete route: %w"; a route that is not there is success.
  virtual rt::Error DelRoute(const Route& r) = 0;
  virtual rt::Error ResetRoutingEnv() = 0;
  virtual rt::Error SetRoutingEnv() = 0;
  // Deletes every IPv4 route on the interface, going on after a failed deletion. Errors
  // "luid flush routes: %w" around the listing error, else the last deletion error.
  virtual rt::Error FlushRoutes(const network::Interface& intf) = 0;
};

// The platform operations over a Host (rtnetlink or the fake).
std::unique_ptr<platformRouteHandler> NewHostRouteHandler(Host& host);

class RouteHandler {
 public:
  explicit RouteHandler(std::unique_ptr<platformRouteHandler> prh);

  // Empties the record, then sets up the platform.
  rt::Error SetRoutingEnv();
  // "add route: %w"; on success the route is recorded under its destination.
  rt::Error AddRoute(const Route& r);
  // "del route: %w"; on success the record entry of the destination goes.
  rt::Error DelRoute(const Route& r);
  // Deletes every recorded route, flushes the adapter's IPv4 routes (both ignoring failures),
  // then resets the platform and returns that result.
  rt::Error ResetRoutingEnv(const network::Interface& adapter);

  // The record, for inspection.
  std::map<netaddr::Prefix, Route> Added() const;

 private:
  std::unique_ptr<platformRouteHandler> prh_;
  mutable std::mutex mu_;
  std::map<netaddr::Prefix, Route> routesAdded_;
};

// The host's routes of a version (kUnspecified: both) on interfaces that are up, in the host's
// order: the non-default ones, or the default ones. Errors "get routes: %w" around
// "get ip forward table: %w".
rt::Result<std::vector<Route>> GetLocalRoutes(Host& host, IPVersion v);
rt::Result<std::vector<Route>> GetDefaultRoutes(Host& host, IPVersion v);
// Whether the host has an IPv4 default route on an interface that is up.
rt::Result<bool> IsDefaultRoutePresent(Host& host);

}  // namespace tunnel::network
