// The host's IP configuration as the tunnel sees it: interfaces, their addresses, the main
// routing table, the best route to an address, and change notifications.
//
// `Host` is the one seam between the tunnel's network layer and the operating system.
// `SystemHost()` serves it over rtnetlink in the network namespace of the calling thread (a thread
// inherits the namespace of the thread that started it); `FakeHost` (fake_host.h, in the test-only
// library tunnel_network_testing) keeps the same state in memory for tests. Failures keep the
// system's errno as the innermost cause (rt::Errno finds it), so callers can tell EEXIST, ESRCH or
// ENODEV from real failures.
//
// Route identity follows Linux: destination and metric name a route slot. `AddRoute` creates a
// route only in a free slot (NLM_F_EXCL): EEXIST means the slot already holds a route, whoever
// made it. `PrependRoute` adds the way `ip route prepend` does, so a second route to the same
// destination and metric through another interface or next hop is added in front of the existing
// one, and EEXIST means that an identical route (destination, metric, interface, next hop and
// protocol) is already there.
//
// Ownership: every route carries the protocol (rtm_protocol) of whoever made it. The agent's own
// routes carry `kAgentRouteProtocol`, which no routing daemon uses, and it deletes routes naming
// that protocol: a route of the host's with the same destination, interface and next hop (the
// host's default route, a route a DHCP client put back after a link flap) is never taken for one
// of the agent's, and whatever an agent that was killed left behind can be found again.
//
// Thread-safety: every operation may be called from any thread. Watch callbacks run on a thread
// owned by the host; `Watch::Stop` returns only when no callback of that watch is running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"

namespace tunnel::network {

// What a change notification reports.
enum class MonitorEventType : int64_t {
  MonitorEventAdd = 0,
  MonitorEventDelete = 1,
  MonitorEventUpdate = 2,
};
// "MonitorEventAdd", "MonitorEventDelete", "MonitorEventUpdate", else "unknown".
std::string String(MonitorEventType t);

// The protocol of the agent's routes: above the kernel's own (RTPROT_STATIC) and outside the
// numbers that iproute2 reserves for routing daemons, so no other program writes it.
inline constexpr uint8_t kAgentRouteProtocol = 122;

// One route of the main table. `next_hop` is the unspecified address of the destination's
// family for a route straight onto the link.
struct HostRoute {
  netaddr::Prefix destination;
  netaddr::Addr next_hop;
  int if_index = 0;
  uint32_t metric = 0;
  // Who made the route (RTPROT_*, kAgentRouteProtocol for the agent). Listings report it; adding
  // writes it (RTPROT_BOOT when 0, as `ip route add` does); deleting matches it when not 0.
  uint8_t protocol = 0;
};

struct HostAddr {
  int if_index = 0;
  netaddr::Prefix prefix;  // the address with its prefix length, not masked
};

struct HostLink {
  int index = 0;
  std::string name;
  uint32_t mtu = 0;
  unsigned flags = 0;  // IFF_*
  bool up = false;     // operationally up (IFF_RUNNING)
  // The link-layer address (IFLA_ADDRESS); empty when the interface has none (a TUN device) or
  // only zeros (the loopback).
  std::vector<uint8_t> hardware_addr;
};

class Watch {
 public:
  virtual ~Watch() = default;
  // Ends the registration; returns once no callback of it runs any more. Idempotent.
  virtual rt::Error Stop() = 0;
};

using AddrCallback = std::function<void(MonitorEventType, const HostAddr&)>;
using RouteCallback = std::function<void(MonitorEventType, const HostRoute&)>;

class Host {
 public:
  virtual ~Host() = default;

  // Unicast routes of the main table of a family (AF_UNSPEC: both), in the host's order.
  virtual rt::Result<std::vector<HostRoute>> Routes(int family) = 0;
  // Creates the route in a free slot; EEXIST when its destination and metric already hold one.
  virtual rt::Error AddRoute(const HostRoute& r) = 0;
  // Adds the route in front of those of its slot (IPv4; behind them for IPv6); EEXIST only for an
  // identical route.
  virtual rt::Error PrependRoute(const HostRoute& r) = 0;
  // Deletes the route with this destination, interface and next hop (and metric and protocol, each
  // when not 0). ESRCH when there is none.
  virtual rt::Error DelRoute(const HostRoute& r) = 0;
  // The route the host would use to reach `dst`. ENETUNREACH (or similar) when there is none.
  virtual rt::Result<HostRoute> BestRoute(const netaddr::Addr& dst) = 0;

  virtual rt::Result<std::vector<HostLink>> Links() = 0;
  // ENODEV when no interface has the index.
  virtual rt::Result<HostLink> LinkByIndex(int index) = 0;
  // The addresses of one interface (both families), in the host's order.
  virtual rt::Result<std::vector<HostAddr>> Addrs(int index) = 0;
  // The interface's own metric for a family, added to route metrics. Linux has none: 0 for an
  // existing interface.
  virtual rt::Result<uint32_t> InterfaceMetric(int index, int family) = 0;

  // Address and route changes of both families, reported until Stop.
  virtual rt::Result<std::unique_ptr<Watch>> WatchAddrs(AddrCallback cb) = 0;
  virtual rt::Result<std::unique_ptr<Watch>> WatchRoutes(RouteCallback cb) = 0;
};

// rtnetlink, in the calling thread's network namespace.
Host& SystemHost();

}  // namespace tunnel::network
