// The best default gateways of the host and a monitor that reports when they change.
//
// `BestRouterGatewaysChangeMonitor` watches the host's address and route changes, recomputes the
// best default gateways of the affected IP version (lowest effective metric; a default route
// without a next hop never counts), and posts an update on its output channel when the best
// gateways, or the addresses of their interfaces, have changed. `Gateway` and
// `getPlatformGateway` are in gateway.h.
//
// Lifecycle: built → `Start` (registrations made, baseline computed, processing thread running)
// → `Stop` (registrations ended, thread joined, output channel closed). A monitor is started and
// stopped once. `Stop` never waits on the output channel's reader: an update still waiting for
// room when `Stop` comes is dropped, so a caller may stop the monitor from the thread that
// drains it.
//
// Thread-safety: Start and Stop from one owner thread; the output channel from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/error.h"
#include "tunnel/common/logger.h"
#include "tunnel/common/set.h"
#include "tunnel/network/gateway.h"
#include "tunnel/network/host.h"
#include "tunnel/network/interface.h"
#include "tunnel/network/routes.h"

namespace tunnel::network {

struct BestRouterGatewaysUpdateEvent {
  network::IPVersion IPVersion = network::IPVersion::kUnspecified;
  std::vector<Gateway> BestRouterGateways;

  // "IPVersion:[%s] BestRouterGateways:%v", the list as "[gw gw]".
  std::string String() const;
};

struct InterfaceAddr {
  network::Interface Interface;
  netaddr::Addr Address;
  // "Interface:[%s] Address:[%s]"
  std::string String() const;
};

struct IPAddrChangeEvent {
  network::MonitorEventType MonitorEventType = network::MonitorEventType::MonitorEventAdd;
  network::InterfaceAddr InterfaceAddr;
  // "MonitorEventType:[%s] InterfaceAddr:[%s]"
  std::string String() const;
};

struct RouteChangeEvent {
  network::MonitorEventType MonitorEventType = network::MonitorEventType::MonitorEventAdd;
  network::Route Route;
  // "MonitorEventType:[%s] Route:[%s]"
  std::string String() const;
};

class BestRouterGatewaysChangeMonitor {
 public:
  // `ipVersion` kUnspecified watches IPv4 and IPv6. `logger` may be null (nothing logged).
  BestRouterGatewaysChangeMonitor(common::Logger* logger, IPVersion ipVersion,
                                  rt::Chan<BestRouterGatewaysUpdateEvent> event,
                                  Host& host = SystemHost());
  ~BestRouterGatewaysChangeMonitor();
  BestRouterGatewaysChangeMonitor(const BestRouterGatewaysChangeMonitor&) = delete;
  BestRouterGatewaysChangeMonitor& operator=(const BestRouterGatewaysChangeMonitor&) = delete;

  // Errors "ipAddrChangeMonitor start: %w" (around "register addr change cbk: %w") or
  // "routeChangeMonitor start: %w" (around "register route change cbk: %w"); after a failure
  // nothing is registered.
  rt::Error Start();
  // Errors "routeChangeMonitor stop: %w" or "ipAddrChangeMonitor stop: %w" (around
  // "unregister: %w"); the output channel then stays open.
  rt::Error Stop();

  // The gateway key and data of one version, as the monitor compares them.
  using gatewayCtx = std::pair<netaddr::Addr, uint64_t>;  // gateway address, interface identifier
  using gatewayCtxData = std::map<gatewayCtx, common::Set<netaddr::Prefix>>;
  struct bestRoutersData {
    std::vector<Gateway> gws;
    gatewayCtxData ctx;
  };

 private:
  class Source;

  void Run();
  void HandleChange(IPVersion v);

  common::NullLogger null_logger_;
  common::Logger* logger_;
  Host& host_;
  rt::Chan<BestRouterGatewaysUpdateEvent> event_;
  IPVersion ipVersion_;
  std::map<IPVersion, bestRoutersData> curBestRoutersData_;  // the processing thread's alone
  rt::Chan<IPAddrChangeEvent> ipAddrChangeEvent_{5};
  rt::Chan<RouteChangeEvent> routeChangeEvent_{5};
  rt::Chan<rt::Empty> quit_{0};  // closed by Stop: blocked sends give up
  std::unique_ptr<Source> ipAddrChangeMonitor_;
  std::unique_ptr<Source> routeChangeMonitor_;
  std::thread task_;
  bool started_ = false;
  bool stopped_ = false;
};

// A monitor built but not started (see the constructor).
std::unique_ptr<BestRouterGatewaysChangeMonitor> NewBestRouterGatewaysChangeMonitor(
    common::Logger* logger, IPVersion ipVersion, rt::Chan<BestRouterGatewaysUpdateEvent> event,
    Host& host = SystemHost());

// The best default gateways of a version and their interfaces' addresses. Errors
// "get effective default route gateways: %w".
rt::Result<BestRouterGatewaysChangeMonitor::bestRoutersData> getGatewayData(Host& host,
                                                                            IPVersion v);

}  // namespace tunnel::network
