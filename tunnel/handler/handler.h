// The tunnel handler: the tunnel module's one entry point.
//
// Its user builds one with `NewHandler`, calls `Start`, receives every state change through the
// configured event callback, and calls `Stop` when the secure connection is switched off. In
// between, a run loop makes setup attempts one at a time: discovery, the Access Gateway
// information, the reachability check, the profile (with NAT opening), then unless the profile
// says no tunnel is wanted, the adapter, the ESP session, the split routes, the heartbeat and the
// DNS settings; the session runs until it ends and everything is released in reverse order. A
// failed or ended attempt is followed by the next no sooner than 10 s after the previous one
// began; a change of the host's best default gateways starts a new attempt at once.
//
// Ownership and threads: the handler owns its run loop and each attempt's task and objects. `Stop`
// waits for them within its context; whatever the outcome, the destructor stops and joins every
// thread, so no task of a handler outlives it.
//
// Thread-safety: `Start`, `Stop` and the destructor from one owner thread. The getters and the
// event callback are called on the attempt's task (`Failed` on the run loop's); the callback must
// not wait for the handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"
#include "tunnel/config.h"
#include "tunnel/discovery/info.h"
#include "tunnel/esp/session.h"
#include "tunnel/network/adapter.h"
#include "tunnel/network/dns.h"
#include "tunnel/network/host.h"
#include "tunnel/pag_client.h"
#include "tunnel/subnets/resolver.h"

namespace tunnel {

// "already in enterprise network": the profile wants no tunnel. Recognised by identity.
const rt::Error& errAlreadyInEnterpriseNetwork();

// The heartbeat as the session uses it.
class HeartbeatSession {
 public:
  virtual ~HeartbeatSession() = default;
  virtual rt::Error Start() = 0;
  virtual rt::Error Stop() = 0;
  virtual rt::Error Wait() = 0;
  // The time of the tunnel's first heartbeat, handed over once.
  virtual rt::Chan<rt::SysTime> TunnelUpEvent() const = 0;
};

struct HeartbeatParams {
  netaddr::AddrPort Local;
  netaddr::AddrPort Remote;
  int Device = 0;  // the adapter's interface index: heartbeats are read only from it
  std::string DeviceUID, SeedID, PeerDeviceUID, PeerSeedID;
  KeyRotationHandler OnNewSeed;
  std::shared_ptr<common::Logger> Logger;
};

// The tunnel's fast data path: the adapter's offloads and the ESP session's batching. Each is
// also subject to what the kernel has. `NewHandler` applies ZELT_TUNNEL_FASTPATH_OFF once: a
// comma-separated list of "tun-offload", "udp-gso", "udp-gro", "batching", "pipeline", or "all",
// each switching that feature off (for tests and for ruling the fast path out on a host).
struct DataPathOptions {
  bool TunOffloads = true;
  esp::SessionOptions Session;
};
// The options with the environment's switches applied; unknown words are ignored.
DataPathOptions DataPathFromEnv(DataPathOptions base);

// How the handler reaches the host and the network. Every member has a real default; tests hand
// in fakes (a fake host and adapters, scripted discovery and gateway, a fake clock) and shorter
// periods.
struct HandlerOptions {
  rt::Clock* Clock = nullptr;             // real time
  network::Host* Host = nullptr;          // the kernel (routes, gateway monitor, discovery)
  subnets::Resolver* Resolver = nullptr;  // the system resolver
  network::TunnelInterfaceFactory NewTunnelInterface;  // a TUN device
  // The DNS settings' handler, made once per handler.
  std::function<std::unique_ptr<network::platformDNSHandler>()> NewDNSHandler;

  std::function<rt::Result<discovery::CombinedInfo>(const rt::Context&)> Discover;
  std::function<rt::Result<pagReachabilityInfo>(const rt::Context&, const std::string& url)>
      CheckReachability;
  std::function<void(const rt::Context&, const discovery::CombinedInfo&, const PAGInfo&)>
      SendDummyPackets;
  std::function<rt::Result<std::unique_ptr<esp::Session>>(
      const netaddr::AddrPort& src, const netaddr::AddrPort& dst, network::TunnelInterface& tun,
      const esp::CombinedSAParamsConfig& cfg, std::shared_ptr<common::Logger> logger,
      bool dumpIngress, bool dumpEgress)>
      NewESPSession;
  std::function<std::unique_ptr<HeartbeatSession>(HeartbeatParams)> NewHeartbeat;

  std::chrono::nanoseconds RetrySpacing = std::chrono::seconds(10);
  std::chrono::nanoseconds DiscoveryTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds HeartbeatTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds PingInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds SessionLogInterval = std::chrono::seconds(300);
  uint16_t HeartbeatPort = 40000;
  // The subnets' host-name refresh period.
  std::chrono::nanoseconds SubnetsUpdatePeriod = std::chrono::seconds(60);
  // Used by the default adapter and session factories only.
  DataPathOptions DataPath;
};

class Handler {
 public:
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Starts the gateway monitor, emits `Initialised` and starts the run loop. Error
  // "start gateway monitor: %w" (the run loop is then not started).
  rt::Error Start();
  // Stops the gateway monitor and the run loop, which tears the session down, waiting within
  // `ctx`. Returns ctx's error when it ends first (the run loop still ends, and the destructor
  // joins it), "stop gateway monitor: %w" when the monitor would not stop.
  rt::Error Stop(const rt::Context& ctx);

 private:
  struct Impl;
  friend std::unique_ptr<Handler> NewHandler(HandlerConfig cfg, HandlerOptions opts);
  explicit Handler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Never fails. Applies the configuration's defaults.
std::unique_ptr<Handler> NewHandler(HandlerConfig cfg, HandlerOptions opts = {});

}  // namespace tunnel
