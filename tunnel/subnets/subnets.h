// Split routing for one tunnel session: which IPv4 destinations go into the tunnel and which go
// around it, kept in step with the host's routing table while the session lives.
//
// A `Manager` takes the session's routing lists (subnets and host names), the adapter, the
// gateway's ESP address and the physical gateway found by discovery. Inclusion routes point into
// the adapter; exclusion routes keep going through the network the host would use anyway. Host
// names are looked up again on every update period so the routes follow their addresses; an
// address that stops resolving stays routed for the keep time, so a flaky resolver does not make
// routes flap.
//
// Lifecycle: NewManager (routing environment set up, local routes read once, nothing routed) ->
// Start (monitor task waiting) -> StartMonitoring (first update, then one per period while names
// exist) -> Stop (the monitor task ends, every route the manager or the session added through it
// is removed). A manager is not restarted; each session builds a new one.
//
// Routes the session pins through `AddInclusionSubnet` (its DNS servers, the heartbeat address)
// are never taken away by an update: an inclusion name that shares such an address and later
// stops resolving would otherwise send the heartbeats outside the tunnel. They go at Stop.
//
// The answers to the exclusion names' lookups come from whatever resolver the local network
// offers, so they are not trusted to take the tunnel's own traffic out of it: an address inside a
// pinned route, a forced inclusion or the tunnel's subnet, or one of the gateways' addresses (the
// Access Gateway's ESP address, the physical gateway) is dropped, and logged once per name. An
// exclusion of a default route (/0) is refused with a log line: it is not a split, and its slot
// is the host's own default route. With the full tunnel, which the route layer carries as the two
// halves 0.0.0.0/1 and 128.0.0.0/1, an exclusion of a whole half (/1) is refused the same way: it
// would share its slot with the tunnel's half, which goes in front of it. Without the full tunnel
// a /1 exclusion is an ordinary route and is kept. Every route goes through a route handler that
// adds only into free slots and deletes only what it created (tunnel/network/routes.h).
//
// Thread-safety: Start, StartMonitoring, AddInclusionSubnet and Stop are called by the session's
// task; WaitForFirstUpdate/UpdatedOnce from any thread. The monitor task owns every set it
// computes; the route handler serialises its own record.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/task.h"
#include "pkg/rt/timer.h"
#include "tunnel/common/logger.h"
#include "tunnel/network/adapter.h"
#include "tunnel/network/gateway.h"
#include "tunnel/network/routes.h"
#include "tunnel/subnets/resolver.h"

namespace tunnel::subnets {

// The routing part of a session's profile.
struct RoutingInfo {
  bool EnableFullTunnel = false;
  std::vector<netaddr::Prefix> InclusionSubnets;
  std::vector<netaddr::Prefix> ForcedInclusionSubnets;
  std::vector<netaddr::Prefix> ExclusionSubnets;
  std::vector<std::string> InclusionFQDNs;
  std::vector<std::string> ExclusionFQDNs;
  bool AllowLocalRouteConflict = false;
};

struct ManagerConfig {
  // The physical IPv4 gateway found by discovery: the next hop of exclusions that no local
  // route covers.
  network::Gateway Gateway;
  // The session's adapter; used for its interface and MTU, not owned, must outlive the manager.
  network::TunnelInterface* TunIntf = nullptr;
  netaddr::Addr PeerESPAddr;
  RoutingInfo Routing;
  bool LogSubnetsUpdates = false;
  std::shared_ptr<common::Logger> Logger;  // none: nothing is logged

  // Collaborators; null means the real one (the kernel's routes, the system resolver, real time).
  // The keep time is measured on the clock's monotonic time.
  network::Host* Host = nullptr;
  subnets::Resolver* Resolver = nullptr;
  rt::Clock* Clock = nullptr;
  // Time between updates while host names are configured.
  rt::Duration UpdatePeriod = std::chrono::seconds(60);
  // How long an address that no longer resolves stays routed.
  rt::Duration AddressKeep = std::chrono::seconds(180);
  // Lookups running at once.
  size_t MaxLookups = 20;
};

class Manager {
 public:
  // Sets up the routing environment and reads the host's IPv4 routes once. Errors
  // "setup routing env: %w", "get routes: %w".
  static rt::Result<std::unique_ptr<Manager>> NewManager(ManagerConfig cfg);
  // Stops the manager if it was started and not stopped.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the monitor task. Once.
  void Start();
  // Lets the first update run (the tunnel is up). Once.
  void StartMonitoring();
  // Closed when the first update has been applied.
  const rt::Chan<rt::Empty>& UpdatedOnce() const { return updatedOnce_; }
  void WaitForFirstUpdate() const { updatedOnce_.Recv(); }
  // Routes `p` into the tunnel at once, outside the update cycle, and keeps it until Stop.
  // Error "network add route: %w".
  rt::Error AddInclusionSubnet(const netaddr::Prefix& p);
  // Ends the monitor task (an update in progress leaves the routes as they are), then removes
  // every route added. Failures are logged ("Reset Routing Env Error:[%s]").
  void Stop();

 private:
  using PrefixSet = std::set<netaddr::Prefix>;
  struct MonitorState;

  explicit Manager(ManagerConfig cfg);

  void monitor(const rt::Context& ctx);
  void update(const rt::Context& ctx, MonitorState& st);
  std::vector<std::vector<netaddr::Addr>> resolveDomains(const rt::Context& ctx,
                                                         const std::vector<std::string>& names);

  PrefixSet getExclusionSubnets() const;
  PrefixSet getInclusionSubnets() const;
  PrefixSet getForcedInclusionSubnets() const;
  PrefixSet filterConflictingSubnets(const PrefixSet& s) const;
  const network::Route* getLocalRoute(const netaddr::Prefix& p) const;
  bool isLocalSubnet(const netaddr::Prefix& p) const { return getLocalRoute(p) != nullptr; }

  network::Route createInclusionRoute(const netaddr::Prefix& p) const;
  network::Route createExclusionRoute(const netaddr::Prefix& p) const;
  rt::Error addInclusionSubnet(const netaddr::Prefix& p);
  rt::Error delInclusionSubnet(const netaddr::Prefix& p);
  rt::Error addExclusionSubnet(const netaddr::Prefix& p);
  rt::Error delExclusionSubnet(const netaddr::Prefix& p);
  void addInclusionSubnets(const PrefixSet& s);
  void delInclusionSubnets(const PrefixSet& s);
  void addExclusionSubnets(const PrefixSet& s);
  void delExclusionSubnets(const PrefixSet& s);
  bool isPinned(const netaddr::Prefix& p) const;
  // What a resolved exclusion address falls inside of that keeps it in the tunnel (a pinned route,
  // a forced inclusion, the tunnel's subnet, a gateway's address), by its log name.
  std::optional<std::pair<const char*, netaddr::Prefix>> tunnelPrefixOf(
      const netaddr::Addr& a, const MonitorState& st) const;

  ManagerConfig cfg_;
  common::NullLogger nullLogger_;
  common::Logger* logger_;
  rt::Clock* clock_;
  Resolver* resolver_;
  network::Host* host_;
  std::unique_ptr<network::RouteHandler> rh_;
  std::vector<network::Route> localRoutes_;

  rt::Chan<rt::Empty> startMonitoring_;
  rt::Chan<rt::Empty> monitorStopped_;
  rt::Chan<rt::Empty> updatedOnce_;
  rt::CancelFunc cancel_;
  rt::Tasks tasks_;
  bool started_ = false;
  bool stopped_ = false;
  bool monitoringStarted_ = false;

  mutable std::mutex pinnedMu_;
  PrefixSet pinned_;
};

// "name:[a b]\n" per name, names in the order given: the log form of one lookup pass.
std::string resolvedDomainsStr(const std::vector<std::string>& names,
                               const std::vector<std::vector<netaddr::Addr>>& resolved);

}  // namespace tunnel::subnets
