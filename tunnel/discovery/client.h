// The discovery client: how the device reaches the Internet, learnt before any Access Gateway is
// contacted. The IPv4 probe sends one DiscRequest over UDP to the IPv4 discovery server and reads
// the public address and port from its DiscResponse; the IPv6 probe only opens (and closes) a TCP
// connection to the IPv6 discovery server. Each probe also finds the local interface holding its
// local address and the gateway of the best route to its server.
//
// `Discover` runs both probes at once and succeeds when the IPv4 probe does; an IPv4 failure
// aborts a pending IPv6 connect. Server names are resolved on a thread that the end of the
// context abandons (tunnel/common/sock), so a stop never waits for the system's resolver.
// An ICMP error from the path (a port-unreachable, say) never ends the IPv4 read: it keeps
// waiting until its deadline.
//
// Error texts (outermost first): "discover: %w", "v4 discover: %w", "get v4 addrs: %w",
// "send recv disc server msg: %w", then "udp dial: %w", "set write deadline: %w",
// "conn write: %w", "conn read: %w" (or the context's own error); "disc req marshal: %w",
// "disc resp unmarshal: %w", "parse public IP: %w", "get interface: %w" around
// "get network interfaces: %w" or "interface not found", "get gateway: %w";
// IPv6: "dial context: %w".
//
// Thread-safety: a Client holds no state between calls; `Discover` may run on any thread, and
// every thread it starts has ended when it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "tunnel/common/logger.h"
#include "tunnel/discovery/info.h"
#include "tunnel/network/host.h"

namespace tunnel::discovery {

struct Options {
  network::Host* host = nullptr;             // SystemHost()
  std::chrono::nanoseconds replyTimeout{0};  // 2 s: the write and the read deadline
  // Where the ICMP errors that the exchanges go past are logged; null: nowhere.
  std::shared_ptr<common::Logger> logger;
};

class Client {
 public:
  // Servers as "host:port" or "[v6]:port" (an address without its port fails the probe with
  // "address <server>: missing port in address"); sourcePort 0 lets the system choose.
  Client(std::string v4ServerAddr, std::string v6ServerAddr, uint16_t sourcePort,
         Options opts = {});

  // ctx should carry a deadline (the handler gives 3 s).
  rt::Result<CombinedInfo> Discover(const rt::Context& ctx) const;
  rt::Result<Info> DiscoverV4(const rt::Context& ctx) const;
  rt::Result<Info> DiscoverV6(const rt::Context& ctx) const;

 private:
  std::string v4ServerAddr_, v6ServerAddr_;
  uint16_t sourcePort_;
  Options opts_;
};

inline Client NewClient(std::string v4, std::string v6, uint16_t sourcePort, Options opts = {}) {
  return Client(std::move(v4), std::move(v6), sourcePort, opts);
}

// The first interface (in the host's order) holding `addr`, IPv4-mapped forms counting as equal.
// Errors: "get network interfaces: %w", "interface not found".
rt::Result<NetInterface> getInterfaceWithAddress(network::Host& host, const netaddr::Addr& addr);

}  // namespace tunnel::discovery
