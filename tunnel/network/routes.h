// Host routes of a tunnel session: adding and deleting them with a record of what was added,
// so the end of the session removes every one, and listing the host's routes.
//
// The caller decides each route's destination, next hop, interface and metric; this layer
// carries them out as the agent's own (kAgentRouteProtocol, host.h). On Linux a route is named by
// destination and metric, and a route is only created in a free slot: a slot the host already
// fills stays its owner's, and the record holds only what the kernel created for us, so the end of
// the session never deletes a route of the host's (its default route, say). Two rules keep the
// tunnel's routes in force. A default route into the tunnel (the full tunnel) never enters the
// host's default-route slot: it is carried as the two halves of its family's addresses
// (0.0.0.0/1 and 128.0.0.0/1; ::/1 and 8000::/1): more specific than any default route, they win
// whatever its metric. The halves are added both or neither, and the route counts as created when
// the kernel created at least one of them. And a route into the tunnel whose slot the host fills
// with a route elsewhere (another VPN's half, say) is put in front of it, as `ip route prepend`
// does, so the host uses it (IPv4; an IPv6 route added so is kept behind the existing one, so an
// IPv6 route that must win takes a lower metric, and Linux takes an IPv6 metric of 0 as 1024).
// Adding a route whose slot is taken (logged, not recorded) and deleting a route that is not there
// both count as success; a delete names the agent's protocol and the metric, so it never reaches a
// route of the host's.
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
#include "tunnel/common/logger.h"
#include "tunnel/network/interface.h"

namespace tunnel::network {

class Host;

struct Route {
  netaddr::Prefix Destination;
  // The unspecified address (0.0.0.0 or ::): straight onto the interface's link.
  netaddr::Addr NextHop;
  network::Interface Interface;
  // A route into the tunnel: it goes in front of a route of the host's in its slot, and a
  // default route is carried as two halves (above).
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
  // True when the host created the route (for a default route into the tunnel, at least one of
  // its halves); false when its slot was taken (see above). Errors "luid add route: %w", after
  // which nothing this call created is left.
  virtual rt::Result<bool> AddRoute(const Route& r) = 0;
  // Deletes the agent's route. Errors "luid delete route: %w"; a route that is not there is
  // success.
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
  // `logger` (optional) hears of the routes whose slot was taken.
  explicit RouteHandler(std::unique_ptr<platformRouteHandler> prh,
                        common::Logger* logger = nullptr);

  // Empties the record, then sets up the platform.
  rt::Error SetRoutingEnv();
  // "add route: %w"; a route the host created is recorded under its destination; one whose slot
  // was taken is logged ("Route Already Present:[%s]") and leaves the record as it was.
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
  common::NullLogger nullLogger_;
  common::Logger* logger_;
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

// Deletes every route of the agent's protocol (both families): what an agent that was killed left
// behind. The routes deleted, in the host's order. Errors "remove agent routes: %w" around the
// listing error, else around the last failed deletion (the others are still deleted). Call it
// only under the namespace's claim (below).
rt::Result<std::vector<Route>> RemoveAgentRoutes(Host& host);

// A process's claim on the agent's routes of its network namespace, held while the process lives:
// the kernel lets it go however the process ends. While another live process (an agent started
// beside this one by hand, say, or a test's beside the installed one) holds the claim, the
// namespace's agent routes are that process's own.
class RoutesClaim {
 public:
  explicit RoutesClaim(int fd) : fd_(fd) {}
  ~RoutesClaim();
  RoutesClaim(const RoutesClaim&) = delete;
  RoutesClaim& operator=(const RoutesClaim&) = delete;

 private:
  int fd_;
};

// Where the processes of a machine claim their namespaces' routes: one place whatever their data
// directories, writable by root alone.
inline constexpr char kRoutesClaimDir[] = "/run";

// The claim of the calling thread's network namespace: a lock on "zeltd-netns-<inode>.lock" in
// `dir` (the file stays). EWOULDBLOCK while another live process holds it.
rt::Result<std::unique_ptr<RoutesClaim>> ClaimNamespaceRoutes(const std::string& dir);

}  // namespace tunnel::network
