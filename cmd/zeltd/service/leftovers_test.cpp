// The start's clean-up of what a killed run's tunnel left: its routes and its resolver file go,
// the host's own stay, and a live agent's claim on the namespace keeps its routes.
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "cmd/zeltd/service/internal.h"
#include "tests/support/files.h"
#include "tunnel/network/fake_host.h"

namespace service {
namespace {

using netaddr::MustParseAddr;
using netaddr::MustParsePrefix;
using tunnel::network::FakeHost;
using tunnel::network::HostRoute;
using tunnel::network::kAgentRouteProtocol;

constexpr char kOriginal[] = "nameserver 192.0.2.53\n";

struct Leftovers {
  FakeHost host;
  int eth = 0;
  testsupport::TempDir dir{"leftovers-"};
  tunnel::network::ResolvConfOptions resolvConf{dir / "resolv.conf", ""};

  Leftovers() {
    eth = host.AddLink("eth0");
    // The host's default route, and the same route of an earlier run's (an exclusion of the
    // gateway's network, say) beside a route of its own around the tunnel.
    EXPECT_FALSE(host.AddRoute(
        {MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.0.2.254"), eth, 0, RTPROT_DHCP}));
    EXPECT_FALSE(host.PrependRoute(
        {MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.0.2.254"), eth, 0, kAgentRouteProtocol}));
    EXPECT_FALSE(host.AddRoute({MustParsePrefix("203.0.113.2/32"), MustParseAddr("192.0.2.254"),
                                eth, 0, kAgentRouteProtocol}));
    // The tunnel's resolver file over the saved original, its owner gone.
    testsupport::WriteFile(resolvConf.path,
                           "# Written by the tunnel while it is connected; the previous file is "
                           "put back when it ends.\nnameserver 198.51.100.53\n");
    testsupport::WriteFile(resolvConf.path + ".tunnel-saved", kOriginal);
  }

  std::vector<std::pair<std::string, int>> Routes() {
    std::vector<std::pair<std::string, int>> out;
    const std::vector<HostRoute> routes = host.Routes(AF_INET).value();
    for (const HostRoute& r : routes) {
      out.emplace_back(r.destination.String(), r.protocol);
    }
    return out;
  }
};

TEST(TunnelLeftovers, RoutesOfTheAgentAndItsResolverFileGo) {
  Leftovers l;
  auto lock = internal::removeTunnelLeftovers(l.host, l.resolvConf, l.dir.path());
  EXPECT_NE(lock, nullptr);
  EXPECT_EQ(l.Routes(), (std::vector<std::pair<std::string, int>>{{"0.0.0.0/0", RTPROT_DHCP}}));
  EXPECT_EQ(testsupport::ReadFile(l.resolvConf.path), kOriginal);
  EXPECT_FALSE(testsupport::Exists(l.resolvConf.path + ".tunnel-saved"));
  // A second agent started beside this one finds the namespace claimed.
  EXPECT_EQ(rt::Errno(tunnel::network::ClaimNamespaceRoutes(l.dir.path()).error()), EWOULDBLOCK);
}

TEST(TunnelLeftovers, ALiveAgentsRoutesStay) {
  Leftovers l;
  auto live = tunnel::network::ClaimNamespaceRoutes(l.dir.path());
  ASSERT_TRUE(live) << live.error().text();
  const auto before = l.Routes();
  EXPECT_EQ(internal::removeTunnelLeftovers(l.host, l.resolvConf, l.dir.path()), nullptr);
  EXPECT_EQ(l.Routes(), before);
  // The resolver file is guarded by a lock of its own, held only while settings are in place:
  // none is, so the original goes back.
  EXPECT_EQ(testsupport::ReadFile(l.resolvConf.path), kOriginal);
  live->reset();
  EXPECT_NE(internal::removeTunnelLeftovers(l.host, l.resolvConf, l.dir.path()), nullptr);
  EXPECT_EQ(l.Routes().size(), 1u);
}

}  // namespace
}  // namespace service
