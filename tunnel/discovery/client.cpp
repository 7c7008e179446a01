/*
 * Probes the path to the discovery servers over IPv4 and IPv6 and describes the local end of each
 * path. Discover runs the two probes side by side in an error group, and each fills its own part
 * of one result. DiscoverV4 goes through sendRecvDiscSrvMsg, which dials, sends one request and
 * waits for a reply, a failure or the end of the context; DiscoverV6 needs only a completed
 * connect. Both keep the socket's local and remote addresses, then use the first to find the
 * interface and the second to find the gateway.
 */
#include "tunnel/discovery/client.h"

#include <sys/socket.h>

#include <memory>
#include <thread>

#include "pkg/rt/task.h"

#include "tunnel/common/sock/sock.h"
#include "tunnel/network/gateway.h"
#include "tunnel/proto/disc.h"

namespace tunnel::discovery {

namespace {

using namespace std::chrono_literals;
namespace sock = common::sock;

// What outlives the socket of one exchange: the reply and the two addresses needed for the
// interface and gateway lookups.
struct Exchange {
  std::vector<uint8_t> reply;
  netaddr::AddrPort local;
  netaddr::Addr server;
};

// A server's host and port. An address alone, an IPv6 one included, lacks its port: said so,
// rather than reading the last group of an IPv6 address as a port.
rt::Result<std::pair<std::string, uint16_t>> splitServer(const std::string& addr) {
  if (netaddr::ParseAddr(addr)) return rt::Errorf("address %s: missing port in address", addr);
  return sock::SplitHostPort(addr);
}

// Uses only the first IPv4 address that the name resolves to; front() relies on a successful
// Resolve giving at least one. The local side is the wildcard address, so the system picks the
// source address, and sourcePort 0 leaves the port to it as well.
rt::Result<std::unique_ptr<sock::UDPConn>> DialUDP(const rt::Context& ctx, const std::string& addr,
                                                   uint16_t sourcePort,
                                                   std::shared_ptr<common::Logger> logger) {
  auto hp = splitServer(addr);
  if (!hp) return hp.error();
  auto ips = sock::Resolve(ctx, hp->first, AF_INET);
  if (!ips) return ips.error();
  sock::UDPOptions opts;
  opts.logger = std::move(logger);
  return sock::UDPConn::Open(netaddr::AddrPort(netaddr::IPv4Unspecified(), sourcePort),
                             netaddr::AddrPort(ips->front(), hp->second), std::move(opts));
}

rt::Result<Exchange> sendRecvDiscSrvMsg(const rt::Context& ctx, const std::string& server,
                                        uint16_t sourcePort, std::chrono::nanoseconds timeout,
                                        std::span<const uint8_t> req,
                                        std::shared_ptr<common::Logger> logger) {
  auto conn = DialUDP(ctx, server, sourcePort, std::move(logger));
  if (!conn) return rt::Errorf("udp dial: %w", conn.error());
  sock::UDPConn& c = **conn;
  Exchange ex{{}, c.LocalAddr(), c.RemoteAddr().Addr()};
  // Counts from the moment of each call, so the write and the read each get the full timeout: with
  // 2 s, an exchange can take about 4 s after the dial.
  auto deadline = [&] {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  };
  if (auto err = c.SendDeadline(req, deadline())) return rt::Errorf("conn write: %w", err);

  // One slot per channel lets the reader's TrySend succeed even if the select below is not waiting
  // yet or has already left because the context ended.
  rt::Chan<std::vector<uint8_t>> replies(1);
  rt::Chan<rt::Error> errs(1);
  // The reader hands over exactly one outcome; it is woken and joined before the socket goes.
  std::thread reader([&c, replies, errs, dl = deadline()] {
    std::vector<uint8_t> buf(1024);
    auto n = c.Recv(buf, nullptr, dl);
    if (!n) {
      errs.TrySend(rt::Errorf("conn read: %w", n.error()));
      return;
    }
    buf.resize(*n);
    replies.TrySend(std::move(buf));
  });
  rt::Result<Exchange> out = rt::Error();
  rt::Select()
      .Recv(replies,
            [&](std::optional<std::vector<uint8_t>> r) {
              ex.reply = std::move(*r);
              out = std::move(ex);
            })
      .Recv(errs, [&](std::optional<rt::Error> e) { out = *e; })
      .Done(ctx, [&] { out = ctx.Err(); })
      .Wait();
  // If the context ended first, the reader may still be blocked in Recv; waking it spares join the
  // wait for the read deadline. The join must come before the return, since the reader uses the
  // socket by reference.
  c.Wake();
  reader.join();
  return out;
}

}  // namespace

rt::Result<NetInterface> getInterfaceWithAddress(network::Host& host, const netaddr::Addr& addr) {
  auto links = host.Links();
  if (!links) return rt::Errorf("get network interfaces: %w", links.error());
  const netaddr::Addr want = addr.Unmap();
  for (const auto& l : *links) {
    auto addrs = host.Addrs(l.index);
    if (!addrs) continue;  // an interface whose addresses cannot be read is skipped
    for (const auto& a : *addrs) {
      // Zones are removed on both sides, so a socket address such as fe80::1%eth0 still matches an
      // entry listed as fe80::1.
      if (a.prefix.Addr().Unmap().WithZone("") == want.WithZone("")) {
        return NetInterface{l.index, static_cast<int>(l.mtu), l.name, l.hardware_addr, l.flags};
      }
    }
  }
  return rt::NewError("interface not found");
}

Client::Client(std::string v4ServerAddr, std::string v6ServerAddr, uint16_t sourcePort,
               Options opts)
    : v4ServerAddr_(std::move(v4ServerAddr)),
      v6ServerAddr_(std::move(v6ServerAddr)),
      sourcePort_(sourcePort),
      opts_(opts) {
  if (!opts_.host) opts_.host = &network::SystemHost();
  // Zero and negative timeouts both take the default, so each exchange has a deadline in the
  // future.
  if (opts_.replyTimeout.count() <= 0) opts_.replyTimeout = 2s;
}

rt::Result<Info> Client::DiscoverV4(const rt::Context& ctx) const {
  // Groups the steps that share an error prefix: whatever fails in here is wrapped once more by
  // the caller below.
  auto get = [&]() -> rt::Result<Exchange> {
    proto::DiscRequest req;
    req.Version = "1";
    req.TxTime = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    auto ex = sendRecvDiscSrvMsg(ctx, v4ServerAddr_, sourcePort_, opts_.replyTimeout, req.Marshal(),
                                 opts_.logger);
    if (!ex) return rt::Errorf("send recv disc server msg: %w", ex.error());
    return ex;
  };
  auto ex = get();
  if (!ex) return rt::Errorf("get v4 addrs: %w", ex.error());
  proto::DiscResponse resp;
  if (auto err = resp.Unmarshal(ex->reply)) {
    return rt::Errorf("get v4 addrs: %w", rt::Errorf("disc resp unmarshal: %w", err));
  }
  auto pub = netaddr::ParseAddr(resp.PublicIP);
  if (!pub) return rt::Errorf("get v4 addrs: %w", rt::Errorf("parse public IP: %w", pub.error()));

  Info info;
  info.PrivateAddrPort = ex->local;
  // The port field is wider than a port, so only its low 16 bits are kept: 70000 becomes 70000 -
  // 65536 = 4464.
  info.PublicAddrPort = netaddr::AddrPort(*pub, static_cast<uint16_t>(resp.PublicPort & 0xffff));
  auto intf = getInterfaceWithAddress(*opts_.host, ex->local.Addr());
  if (!intf) return rt::Errorf("get interface: %w", intf.error());
  info.Interface = *intf;
  auto gw = network::getPlatformGateway(*opts_.host, ex->server);
  if (!gw) return rt::Errorf("get gateway: %w", gw.error());
  info.Gateway = *gw;
  return info;
}

rt::Result<Info> Client::DiscoverV6(const rt::Context& ctx) const {
  auto dial = [&]() -> rt::Result<std::unique_ptr<sock::TCPConn>> {
    auto hp = splitServer(v6ServerAddr_);
    if (!hp) return hp.error();
    auto ips = sock::Resolve(ctx, hp->first, AF_INET6);
    if (!ips) return ips.error();
    rt::Error last;
    // Tries the resolved addresses in order until one connects and reports the last failure if
    // none does. Once the context has ended, further attempts could not succeed, so the loop
    // stops.
    for (const auto& ip : *ips) {
      auto c = sock::DialTCP(ctx, netaddr::AddrPort(netaddr::IPv6Unspecified(), sourcePort_),
                             netaddr::AddrPort(ip, hp->second));
      if (c) return c;
      last = c.error();
      if (ctx.IsDone()) break;
    }
    return last;
  };
  auto conn = dial();
  if (!conn) return rt::Errorf("dial context: %w", conn.error());
  // Both addresses are copied out now because the connection is closed before the lookups.
  const netaddr::AddrPort local = (*conn)->LocalAddr();
  const netaddr::Addr server = (*conn)->RemoteAddr().Addr();
  conn->reset();  // nothing is sent or read
  auto intf = getInterfaceWithAddress(*opts_.host, local.Addr());
  if (!intf) return rt::Errorf("get interface: %w", intf.error());
  auto gw = network::getPlatformGateway(*opts_.host, server);
  if (!gw) return rt::Errorf("get gateway: %w", gw.error());
  Info info;
  info.PrivateAddrPort = local;
  // No server reply reports an outside address here, so the local address and port stand for both
  // sides.
  info.PublicAddrPort = local;
  info.Interface = *intf;
  info.Gateway = *gw;
  return info;
}

rt::Result<CombinedInfo> Client::Discover(const rt::Context& ctx) const {
  CombinedInfo out;
  rt::Error v4err;
  {
    // The tasks write to different members of out, so they need no lock; Wait must return before
    // out is read.
    rt::ErrGroup g(ctx);
    const rt::Context& gctx = g.ctx();
    g.Go([&]() -> rt::Error {
      auto r = DiscoverV4(gctx);
      if (!r) {
        v4err = rt::Errorf("v4 discover: %w", r.error());
        // Returning the error ends the group's context, which also cuts short an IPv6 connect
        // still under way.
        return v4err;
      }
      out.InfoV4 = std::move(*r);
      return {};
    });
    g.Go([&]() -> rt::Error {
      auto r = DiscoverV6(gctx);
      if (!r) {
        // The failure is stored in the result and the task still returns success; returning it
        // would cancel the IPv4 probe and fail the whole discovery.
        out.v6DiscError = r.error();
      } else {
        out.InfoV6 = std::move(*r);
      }
      return {};
    });
    if (auto err = g.Wait()) return rt::Errorf("discover: %w", err);
  }
  return out;
}

}  // namespace tunnel::discovery
