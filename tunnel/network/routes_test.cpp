// Interface values, route records and listings over the in-memory host.

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tunnel/network/fake_host.h"
#include "tunnel/network/fakes.h"
#include "tunnel/network/routes.h"
#include "tunnel/network/routes_test_util.h"

namespace tunnel::network {
namespace {

using netaddr::MustParseAddr;
using netaddr::MustParsePrefix;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeRoute;

TEST(IPVersionTest, TextAndFamily) {
  struct Case {
    int64_t v;
    const char* text;
    int family;
  } cases[] = {{0, "unspecified", AF_UNSPEC},
               {1, "IPv4", AF_INET},
               {2, "IPv6", AF_INET6},
               {7, "unknown", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<IPVersion>(c.v)), c.text) << c.v;
    EXPECT_EQ(AddressFamily(static_cast<IPVersion>(c.v)), c.family) << c.v;
  }
}

TEST(InterfaceTest, TextFormAndEquality) {
  EXPECT_EQ(Interface::FromIndex(1234).String(), "PlatformInterface:[[LUID:[1234]]]");
  EXPECT_EQ(Interface().String(), "PlatformInterface:[<nil>]");
  EXPECT_TRUE(Interface::FromIndex(7).IsEqual(Interface::FromIndex(7)));
  EXPECT_FALSE(Interface::FromIndex(7).IsEqual(Interface::FromIndex(8)));
  EXPECT_EQ(Interface::FromIndex(7).GetID(), 7u);
}

TEST(InterfaceTest, GetAddrsFiltersByVersionInHostOrder) {
  FakeHost host;
  const int eth = host.AddLink("eth0");
  ASSERT_FALSE(host.AddAddr(eth, MustParsePrefix("192.168.1.10/24")));
  ASSERT_FALSE(host.AddAddr(eth, MustParsePrefix("2001:db8::10/64")));
  ASSERT_FALSE(host.AddAddr(eth, MustParsePrefix("::ffff:10.1.1.1/120")));
  const Interface intf = Interface::FromIndex(eth);

  auto v4 = intf.GetAddrs(host, IPVersion::kIPv4);
  ASSERT_TRUE(v4);
  // An IPv4-mapped address counts as IPv4, its length taken in IPv4 terms.
  EXPECT_THAT(*v4, ElementsAre(MustParsePrefix("192.168.1.10/24"), MustParsePrefix("10.1.1.1/24")));
  auto v6 = intf.GetAddrs(host, IPVersion::kIPv6);
  ASSERT_TRUE(v6);
  EXPECT_THAT(*v6, ElementsAre(MustParsePrefix("2001:db8::10/64")));
  auto all = intf.GetAddrs(host, IPVersion::kUnspecified);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST(InterfaceTest, GetAddrsFailures) {
  FakeHost host;
  const int eth = host.AddLink("eth0");
  EXPECT_EQ(Interface().GetAddrs(host, IPVersion::kIPv4).error().text(),
            "get index: no platform interface");
  auto gone = Interface::FromIndex(99).GetAddrs(host, IPVersion::kIPv4);
  EXPECT_EQ(gone.error().text(), "get interface by index: fake host: no such device");
  EXPECT_EQ(rt::Errno(gone.error()), ENODEV);
  host.InjectError(FakeHost::Op::kAddrs, EIO);
  EXPECT_EQ(Interface::FromIndex(eth).GetAddrs(host, IPVersion::kIPv4).error().text(),
            "interface addrs: fake host: input/output error");
}

TEST(RouteTest, DefaultRoutesAndTextForm) {
  struct Case {
    const char* dst;
    bool def;
  } cases[] = {{"0.0.0.0/0", true},    {"::/0", true},        {"0.0.0.0/1", false},
               {"128.0.0.0/1", false}, {"10.0.0.0/8", false}, {"::ffff:0.0.0.0/96", false}};
  for (const auto& c : cases) EXPECT_EQ(MakeRoute(c.dst, "0.0.0.0", 1).IsDefault(), c.def) << c.dst;
  EXPECT_EQ(
      MakeRoute("10.0.0.0/8", "192.168.1.1", 3, 5).String(),
      "Destination:[10.0.0.0/8] NextHop:[192.168.1.1] Interface:[PlatformInterface:[[LUID:[3]]]] "
      "Metric:[5]");
}

TEST(RouteTest, EffectiveMetricAddsTheInterfaceMetricOfTheFamily) {
  FakeHost host;
  const int eth = host.AddLink("eth0");
  host.SetInterfaceMetric(eth, AF_INET, 25);
  host.SetInterfaceMetric(eth, AF_INET6, 100);
  EXPECT_EQ(MakeRoute("0.0.0.0/0", "192.168.1.1", eth, 5).GetEffectiveMetric(host), 30);
  EXPECT_EQ(MakeRoute("::/0", "fe80::1", eth, 5).GetEffectiveMetric(host), 105);
  host.InjectError(FakeHost::Op::kInterfaceMetric, EIO);
  EXPECT_EQ(MakeRoute("0.0.0.0/0", "192.168.1.1", eth, 5).GetEffectiveMetric(host), 5);
}

class RouteHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eth_ = host_.AddLink("eth0");
    ASSERT_FALSE(host_.AddAddr(eth_, MustParsePrefix("192.168.1.10/24")));
    ASSERT_FALSE(
        host_.AddRoute({MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.168.1.1"), eth_, 100}));
    auto tun = NewFakeTunnelInterface(host_, "zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun);
    tun_ = std::move(*tun);
    tun_index_ = *tun_->Index();
  }
  // The destinations of the host's IPv4 routes through the adapter.
  std::vector<netaddr::Prefix> TunRoutes() {
    std::vector<netaddr::Prefix> out;
    auto routes = host_.Routes(AF_INET);
    for (const HostRoute& r : *routes) {
      if (r.if_index == tun_index_) out.push_back(r.destination);
    }
    return out;
  }

  FakeHost host_;
  int eth_ = 0;
  int tun_index_ = 0;
  std::unique_ptr<TunnelInterface> tun_;
  RouteHandler rh_{NewHostRouteHandler(host_)};
};

TEST_F(RouteHandlerTest, AddingTwiceSucceedsWithOneRecordAndDeletingAMissingRouteSucceeds) {
  ASSERT_FALSE(rh_.SetRoutingEnv());
  const Route r = MakeRoute("10.20.0.0/16", "0.0.0.0", tun_index_);
  EXPECT_FALSE(rh_.AddRoute(r));
  EXPECT_FALSE(rh_.AddRoute(r));
  EXPECT_EQ(rh_.Added().size(), 1u);
  EXPECT_THAT(TunRoutes(),
              ElementsAre(MustParsePrefix("10.9.0.0/24"), MustParsePrefix("10.20.0.0/16")));

  ASSERT_FALSE(host_.DelRoute({r.Destination, r.NextHop, tun_index_, 0}));
  EXPECT_FALSE(rh_.DelRoute(r)) << "a route that is gone already counts as deleted";
  EXPECT_THAT(rh_.Added(), IsEmpty());
}

TEST_F(RouteHandlerTest, HostFailuresAreWrappedAndLeaveTheRecordAlone) {
  const Route r = MakeRoute("10.20.0.0/16", "0.0.0.0", tun_index_);
  host_.InjectError(FakeHost::Op::kAddRoute, EPERM);
  rt::Error err = rh_.AddRoute(r);
  EXPECT_EQ(err.text(), "add route: luid add route: fake host: operation not permitted");
  EXPECT_EQ(rt::Errno(err), EPERM);
  EXPECT_THAT(rh_.Added(), IsEmpty());

  ASSERT_FALSE(rh_.AddRoute(r));
  host_.InjectError(FakeHost::Op::kDelRoute, EPERM);
  EXPECT_EQ(rh_.DelRoute(r).text(),
            "del route: luid delete route: fake host: operation not permitted");
  EXPECT_EQ(rh_.Added().size(), 1u);
}

TEST_F(RouteHandlerTest, ResetDeletesRecordedRoutesThenFlushesTheAdapterDespiteFailures) {
  // Recorded: one through the adapter and one exclusion route on eth0.
  ASSERT_FALSE(rh_.AddRoute(MakeRoute("10.20.0.0/16", "0.0.0.0", tun_index_)));
  ASSERT_FALSE(rh_.AddRoute(MakeRoute("10.30.0.0/16", "0.0.0.0", tun_index_)));
  ASSERT_FALSE(rh_.AddRoute(MakeRoute("8.8.8.8/32", "192.168.1.1", eth_)));
  // Not recorded, but on the adapter: the flush takes it.
  ASSERT_FALSE(
      host_.AddRoute({MustParsePrefix("10.40.0.0/16"), MustParseAddr("0.0.0.0"), tun_index_, 0}));

  host_.InjectError(FakeHost::Op::kDelRoute, EIO);  // the first deletion fails
  EXPECT_FALSE(rh_.ResetRoutingEnv(*tun_));
  EXPECT_THAT(TunRoutes(), IsEmpty());
  auto left = host_.Routes(AF_INET);
  for (const HostRoute& r : *left) {
    EXPECT_NE(r.destination, MustParsePrefix("8.8.8.8/32")) << "the exclusion route must go too";
  }
  EXPECT_THAT(rh_.Added(), IsEmpty());
}

TEST_F(RouteHandlerTest, ResetAfterTheAdapterIsGoneSucceeds) {
  ASSERT_FALSE(rh_.AddRoute(MakeRoute("10.20.0.0/16", "0.0.0.0", tun_index_)));
  ASSERT_FALSE(tun_->Close());
  EXPECT_FALSE(rh_.ResetRoutingEnv(*tun_));
}

TEST_F(RouteHandlerTest, ListingsSplitDefaultAndLocalAndSkipInterfacesThatAreDown) {
  const int down = host_.AddLink("eth1", false);
  ASSERT_FALSE(
      host_.AddRoute({MustParsePrefix("172.16.0.0/12"), MustParseAddr("0.0.0.0"), down, 0}));
  ASSERT_FALSE(
      host_.AddRoute({MustParsePrefix("0.0.0.0/0"), MustParseAddr("172.16.0.1"), down, 0}));

  auto local = GetLocalRoutes(host_, IPVersion::kIPv4);
  ASSERT_TRUE(local);
  std::vector<std::string> dsts;
  for (const Route& r : *local) dsts.push_back(r.Destination.String());
  EXPECT_THAT(dsts, ElementsAre("192.168.1.0/24", "10.9.0.0/24"));
  auto defs = GetDefaultRoutes(host_, IPVersion::kIPv4);
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0].String(),
            rt::Sprintf("Destination:[0.0.0.0/0] NextHop:[192.168.1.1] Interface:[%s] Metric:[100]",
                        Interface::FromIndex(eth_).String()));
  EXPECT_TRUE(*IsDefaultRoutePresent(host_));
}

TEST_F(RouteHandlerTest, OnlyAnIPv6DefaultRouteMeansNoDefaultRoute) {
  ASSERT_FALSE(host_.DelRoute({MustParsePrefix("0.0.0.0/0"), {}, eth_, 0}));
  ASSERT_FALSE(host_.AddRoute({MustParsePrefix("::/0"), MustParseAddr("fe80::1"), eth_, 0}));
  auto present = IsDefaultRoutePresent(host_);
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
  EXPECT_EQ(GetDefaultRoutes(host_, IPVersion::kIPv6)->size(), 1u);
}

// As on Linux (the namespace tests pin the kernel's side): a route prepended beside one with the
// same destination and metric goes in front for IPv4 and behind for IPv6, where metric 0 means
// 1024; a plain add finds the slot taken.
TEST_F(RouteHandlerTest, TheFakeOrdersRoutesOfOneDestinationAndMetricAsLinux) {
  ASSERT_FALSE(host_.AddAddr(eth_, MustParsePrefix("fd00:50::2/64")));
  EXPECT_EQ(rt::Errno(host_.AddRoute({MustParsePrefix("0.0.0.0/0"), {}, tun_index_, 100})), EEXIST);
  ASSERT_FALSE(host_.PrependRoute({MustParsePrefix("0.0.0.0/0"), {}, tun_index_, 100}));
  EXPECT_EQ(host_.BestRoute(MustParseAddr("8.8.8.8"))->if_index, tun_index_);

  ASSERT_FALSE(host_.AddRoute({MustParsePrefix("::/0"), MustParseAddr("fd00:50::1"), eth_, 1024}));
  ASSERT_FALSE(
      host_.PrependRoute({MustParsePrefix("::/0"), netaddr::IPv6Unspecified(), tun_index_, 0}));
  auto routes = host_.Routes(AF_INET6);
  ASSERT_TRUE(routes);
  std::vector<std::string> got;
  for (const HostRoute& r : *routes) {
    if (r.destination.Bits() == 0) got.push_back(rt::Sprintf("%d %d", r.if_index, r.metric));
  }
  EXPECT_THAT(got, ElementsAre(rt::Sprintf("%d 1024", eth_), rt::Sprintf("%d 1024", tun_index_)));
  EXPECT_EQ(host_.BestRoute(MustParseAddr("2001:db8::1"))->if_index, eth_);
  EXPECT_EQ(rt::Errno(host_.PrependRoute({MustParsePrefix("::/0"), {}, tun_index_, 1024})), EEXIST);
  // The same route of another owner is not the same route.
  ASSERT_FALSE(
      host_.PrependRoute({MustParsePrefix("::/0"), {}, tun_index_, 1024, kAgentRouteProtocol}));
}

// The handler owns what the host created for it, and only that: a route whose slot the host fills
// is left to the host (a route into the tunnel goes in front of it, and a default route into the
// tunnel never enters the default slot), and nothing of the host's is deleted, by a delete or by
// the reset.
TEST_F(RouteHandlerTest, OnlyTheRoutesTheHostCreatedAreTheHandlers) {
  const std::string hostDefault = "0.0.0.0/0 via 192.168.1.1 metric 100 proto 3";
  auto defaults = [&] {
    std::vector<std::string> out;
    const std::vector<HostRoute> routes = host_.Routes(AF_INET).value();
    for (const HostRoute& r : routes) {
      if (r.destination.Bits() != 0) continue;
      out.push_back(rt::Sprintf("%s via %s metric %d proto %d", r.destination, r.next_hop, r.metric,
                                static_cast<int>(r.protocol)));
    }
    return out;
  };
  // An exclusion equal to the host's default route: no error, nothing recorded.
  EXPECT_FALSE(rh_.AddRoute(MakeRoute("0.0.0.0/0", "192.168.1.1", eth_, 100)));
  EXPECT_THAT(rh_.Added(), IsEmpty());
  // Into the tunnel, with the same metric: as two halves of the agent's, the slot left alone.
  Route full = MakeRoute("0.0.0.0/0", "0.0.0.0", tun_index_, 100);
  full.IsTunRt = true;
  EXPECT_FALSE(rh_.AddRoute(full));
  EXPECT_EQ(rh_.Added().size(), 1u);
  EXPECT_THAT(defaults(), ElementsAre(hostDefault));
  // Another route into the tunnel whose slot the host fills goes in front of the host's.
  ASSERT_FALSE(
      host_.AddRoute({MustParsePrefix("10.50.0.0/16"), MustParseAddr("192.168.1.1"), eth_, 0}));
  Route in = MakeRoute("10.50.0.0/16", "0.0.0.0", tun_index_);
  in.IsTunRt = true;
  EXPECT_FALSE(rh_.AddRoute(in));
  EXPECT_EQ(host_.BestRoute(MustParseAddr("10.50.0.1"))->if_index, tun_index_);
  // A delete of a route the handler never made reaches nothing of the host's.
  EXPECT_FALSE(rh_.DelRoute(MakeRoute("0.0.0.0/0", "192.168.1.1", eth_, 100)));
  EXPECT_FALSE(rh_.ResetRoutingEnv(*tun_));
  EXPECT_THAT(defaults(), ElementsAre(hostDefault));
  EXPECT_EQ(host_.BestRoute(MustParseAddr("10.50.0.1"))->next_hop, MustParseAddr("192.168.1.1"));
}

// "dst dev proto" of every route of a family whose destination is a default route or one of the
// halves, in the table's order.
std::vector<std::string> DefaultsAndHalves(FakeHost& host, int family, int tun) {
  std::vector<std::string> out;
  const std::vector<HostRoute> routes = host.Routes(family).value();
  for (const HostRoute& r : routes) {
    if (r.destination.Bits() > 1) continue;
    out.push_back(rt::Sprintf("%s %s %d", r.destination, r.if_index == tun ? "tun" : "eth",
                              static_cast<int>(r.protocol)));
  }
  return out;
}

// A default route into the tunnel is carried as the two halves of its family, whatever the host's
// default route's metric; each half follows the rule of routes into the tunnel (in front of a
// route of the host's in its slot); the delete takes both halves and only the agent's.
TEST_F(RouteHandlerTest, ADefaultRouteIntoTheTunnelIsCarriedAsTwoHalves) {
  // The host's default routes at the metric of the tunnel's routes, 0 (1024 for IPv6).
  ASSERT_FALSE(host_.DelRoute({MustParsePrefix("0.0.0.0/0"), {}, eth_, 100}));
  ASSERT_FALSE(
      host_.AddRoute({MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.168.1.1"), eth_, 0}));
  ASSERT_FALSE(host_.AddAddr(eth_, MustParsePrefix("fd00:50::2/64")));
  ASSERT_FALSE(host_.AddRoute({MustParsePrefix("::/0"), MustParseAddr("fd00:50::1"), eth_, 0}));
  // Another VPN's half on the host.
  ASSERT_FALSE(
      host_.AddRoute({MustParsePrefix("128.0.0.0/1"), MustParseAddr("192.168.1.99"), eth_, 0}));
  Route v4 = MakeRoute("0.0.0.0/0", "0.0.0.0", tun_index_);
  v4.IsTunRt = true;
  Route v6 = MakeRoute("::/0", "::", tun_index_);
  v6.IsTunRt = true;
  ASSERT_FALSE(rh_.AddRoute(v4));
  ASSERT_FALSE(rh_.AddRoute(v6));
  EXPECT_EQ(rh_.Added().size(), 2u);
  EXPECT_THAT(DefaultsAndHalves(host_, AF_INET, tun_index_),
              ElementsAre("0.0.0.0/0 eth 3", "128.0.0.0/1 tun 122", "128.0.0.0/1 eth 3",
                          "0.0.0.0/1 tun 122"));
  EXPECT_THAT(DefaultsAndHalves(host_, AF_INET6, tun_index_),
              ElementsAre("::/0 eth 3", "::/1 tun 122", "8000::/1 tun 122"));
  for (const char* dst : {"8.8.8.8", "198.51.100.1", "2001:db8::1", "fd00:99::1"}) {
    EXPECT_EQ(host_.BestRoute(MustParseAddr(dst))->if_index, tun_index_) << dst;
  }
  // The host may now change its default routes as it likes.
  ASSERT_FALSE(host_.DelRoute({MustParsePrefix("0.0.0.0/0"), {}, eth_, 0}));
  EXPECT_FALSE(
      host_.AddRoute({MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.168.1.1"), eth_, 0}));

  // Adding again creates nothing and keeps the record.
  EXPECT_FALSE(rh_.AddRoute(v4));
  EXPECT_EQ(rh_.Added().size(), 2u);

  ASSERT_FALSE(rh_.DelRoute(v4));
  ASSERT_FALSE(rh_.DelRoute(v6));
  EXPECT_THAT(rh_.Added(), IsEmpty());
  EXPECT_THAT(DefaultsAndHalves(host_, AF_INET, tun_index_),
              ElementsAre("128.0.0.0/1 eth 3", "0.0.0.0/0 eth 3"));
  EXPECT_THAT(DefaultsAndHalves(host_, AF_INET6, tun_index_), ElementsAre("::/0 eth 3"));
}

// No half is left alone: a half that cannot be added takes back the one this call created (but
// not one that was there already), and a half that cannot be deleted does not keep the other.
TEST_F(RouteHandlerTest, TheHalvesGoInBothOrNeither) {
  Route full = MakeRoute("0.0.0.0/0", "0.0.0.0", tun_index_);
  full.IsTunRt = true;
  struct Case {
    const char* name;
    // A route of the agent's already in the first half's slot; a route of the host's in the
    // second half's slot, so that the second half is prepended.
    bool firstThere, secondTaken;
    int failAfter;  // adds that pass before the failing one
    std::vector<std::string> wantLeft;
  } cases[] = {
      {"the second half's add fails", false, false, 1, {}},
      {"the second half's prepend fails", false, true, 2, {"128.0.0.0/1 eth 3"}},
      {"the first half was there", true, false, 2, {"0.0.0.0/1 tun 122"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    const int eth = host.AddLink("eth0");
    auto tun = NewFakeTunnelInterface(host, "zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun);
    const int zt = *(*tun)->Index();
    Route r = full;
    r.Interface = Interface::FromIndex(zt);
    RouteHandler rh(NewHostRouteHandler(host));
    if (c.firstThere) {
      ASSERT_FALSE(host.AddRoute({MustParsePrefix("0.0.0.0/1"), {}, zt, 0, kAgentRouteProtocol}));
    }
    if (c.secondTaken) {
      ASSERT_FALSE(
          host.AddRoute({MustParsePrefix("128.0.0.0/1"), MustParseAddr("192.0.2.1"), eth, 0}));
    }
    host.InjectError(FakeHost::Op::kAddRoute, EPERM, 1, c.failAfter);
    rt::Error err = rh.AddRoute(r);
    EXPECT_EQ(rt::Errno(err), EPERM);
    EXPECT_THAT(err.text(), ::testing::StartsWith("add route: luid add route: "));
    EXPECT_THAT(rh.Added(), IsEmpty());
    EXPECT_EQ(DefaultsAndHalves(host, AF_INET, zt), c.wantLeft);
  }

  // The first half's delete fails: the second still goes, and the record keeps the route for the
  // reset, which takes the first.
  ASSERT_FALSE(rh_.AddRoute(full));
  host_.InjectError(FakeHost::Op::kDelRoute, EIO);
  EXPECT_EQ(rt::Errno(rh_.DelRoute(full)), EIO);
  EXPECT_THAT(DefaultsAndHalves(host_, AF_INET, tun_index_),
              ElementsAre("0.0.0.0/0 eth 3", "0.0.0.0/1 tun 122"));
  EXPECT_EQ(rh_.Added().size(), 1u);
  EXPECT_FALSE(rh_.ResetRoutingEnv(*tun_));
  EXPECT_THAT(DefaultsAndHalves(host_, AF_INET, tun_index_), ElementsAre("0.0.0.0/0 eth 3"));
}

TEST(RemoveAgentRoutesTest, OnlyTheAgentsProtocolGoes) {
  FakeHost host;
  const int eth = host.AddLink("eth0");
  const auto hop = MustParseAddr("192.0.2.1");
  ASSERT_FALSE(host.AddRoute({MustParsePrefix("0.0.0.0/0"), hop, eth, 0}));
  ASSERT_FALSE(host.PrependRoute({MustParsePrefix("0.0.0.0/0"), hop, eth, 0, kAgentRouteProtocol}));
  ASSERT_FALSE(host.AddRoute({MustParsePrefix("10.0.0.0/8"), hop, eth, 0, kAgentRouteProtocol}));
  ASSERT_FALSE(host.AddRoute({MustParsePrefix("fd00::/8"), {}, eth, 0, kAgentRouteProtocol}));
  auto gone = RemoveAgentRoutes(host);
  ASSERT_TRUE(gone) << gone.error().text();
  std::vector<std::string> dsts;
  for (const Route& r : *gone) dsts.push_back(r.Destination.String());
  EXPECT_THAT(dsts, ElementsAre("0.0.0.0/0", "10.0.0.0/8", "fd00::/8"));
  auto left = host.Routes(AF_UNSPEC);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_NE((*left)[0].protocol, kAgentRouteProtocol);

  host.InjectError(FakeHost::Op::kRoutes, EIO);
  EXPECT_EQ(RemoveAgentRoutes(host).error().text(),
            "remove agent routes: fake host: input/output error");
}

TEST_F(RouteHandlerTest, ListingFailureTexts) {
  host_.InjectError(FakeHost::Op::kRoutes, EIO);
  EXPECT_EQ(GetLocalRoutes(host_, IPVersion::kIPv4).error().text(),
            "get routes: get ip forward table: fake host: input/output error");
  host_.InjectError(FakeHost::Op::kRoutes, EIO);
  EXPECT_EQ(IsDefaultRoutePresent(host_).error().text(),
            "get routes: get routes: get ip forward table: fake host: input/output error");
}

}  // namespace
}  // namespace tunnel::network
