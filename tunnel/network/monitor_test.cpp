// The best-gateway monitor and the best-route gateway over the in-memory host.

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <mutex>

#include "tunnel/network/fake_host.h"
#include "tunnel/network/monitor.h"
#include "tunnel/network/routes_test_util.h"

namespace tunnel::network {
namespace {

using netaddr::MustParseAddr;
using netaddr::MustParsePrefix;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::NextEvent;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Drives the best-gateway monitor and the route lookup over an in-memory host, so that route and
// address changes happen exactly when a test makes them. The fixture seeds two addressed links and
// one default route; a test builds a monitor, starts it, edits the host and reads the output
// channel, where an unwanted update would arrive first and fail the next comparison. The monitor
// may log from its processing thread while the test reads, so the capturing logger guards its
// lines with a mutex. The event text forms are checked separately, without a host.
class CaptureLogger final : public common::Logger {
 public:
  void Info(std::string_view m) override { Add("I " + std::string(m)); }
  void Error(std::string_view m) override { Add("E " + std::string(m)); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using Events = rt::Chan<BestRouterGatewaysUpdateEvent>;

// Keeps the order of the event, so a test with several tied gateways has to compare without regard
// to order.
std::vector<std::string> GatewayAddrs(const BestRouterGatewaysUpdateEvent& e) {
  std::vector<std::string> out;
  for (const Gateway& g : e.BestRouterGateways) out.push_back(g.Addr.String());
  return out;
}

HostRoute Def(const char* hop, int index, uint32_t metric) {
  const netaddr::Addr a = MustParseAddr(hop);
  return {MustParsePrefix(a.Is4() ? "0.0.0.0/0" : "::/0"), a, index, metric};
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eth0_ = host_.AddLink("eth0");
    eth1_ = host_.AddLink("eth1");
    eth2_ = host_.AddLink("eth2");
    // An rt::Error is true on failure, so ASSERT_FALSE is the success check for these calls; an
    // rt::Result is the reverse and is true on success.
    ASSERT_FALSE(host_.AddAddr(eth0_, MustParsePrefix("192.168.1.10/24")));
    ASSERT_FALSE(host_.AddAddr(eth1_, MustParsePrefix("192.168.2.10/24")));
    ASSERT_FALSE(host_.AddRoute(Def("192.168.1.1", eth0_, 100)));
  }
  std::unique_ptr<BestRouterGatewaysChangeMonitor> Make(IPVersion v, size_t cap = 5) {
    // Stop closes the channel it was given, so each monitor gets a fresh one. The monitor's copy
    // and events_ refer to the same channel, which lets the test read what the monitor posts.
    events_ = Events(cap);
    return NewBestRouterGatewaysChangeMonitor(&log_, v, events_, host_);
  }

  // A monitor holds a reference to host_ and a pointer to log_. Tests keep it in a local variable,
  // so it is gone before these members are destroyed.
  FakeHost host_;
  CaptureLogger log_;
  Events events_{5};
  int eth0_ = 0, eth1_ = 0, eth2_ = 0;
};

TEST_F(MonitorTest, GatewayOfTheBestRoute) {
  auto on_link = getPlatformGateway(host_, MustParseAddr("192.168.2.77"));
  ASSERT_TRUE(on_link) << on_link.error().text();
  EXPECT_TRUE(on_link->Addr.IsUnspecified());
  EXPECT_TRUE(on_link->Interface.IsEqual(Interface::FromIndex(eth1_)));

  auto far = getPlatformGateway(host_, MustParseAddr("8.8.8.8"));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->String(),
            rt::Sprintf("Addr:[192.168.1.1] Interface:[%s]", Interface::FromIndex(eth0_).String()));

  // The fixture has IPv4 routes only. The errno must survive the added "get best route" text, so
  // both are checked.
  auto none = getPlatformGateway(host_, MustParseAddr("2001:db8::1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "get best route: fake host: network is unreachable");
  EXPECT_EQ(rt::Errno(none.error()), ENETUNREACH);
}

TEST_F(MonitorTest, ReportsOnlyChangesOfTheBestGatewaysOrTheirAddresses) {
  auto m = Make(IPVersion::kIPv4);
  ASSERT_FALSE(m->Start());

  // None of these changes the best gateway (each would show up as the first event otherwise).
  ASSERT_FALSE(host_.AddRoute(Def("192.168.2.1", eth1_, 200)));  // worse metric
  ASSERT_FALSE(
      host_.AddRoute({MustParsePrefix("10.0.0.0/8"), MustParseAddr("192.168.2.1"), eth1_, 0}));
  ASSERT_FALSE(host_.AddRoute(Def("0.0.0.0", eth1_, 0)));  // no gateway: never a best one
  // Same effective metric through another gateway: both are best.
  ASSERT_FALSE(host_.PrependRoute(Def("192.168.2.1", eth1_, 100)));
  auto ev = NextEvent(events_);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->IPVersion, IPVersion::kIPv4);
  EXPECT_THAT(GatewayAddrs(*ev), UnorderedElementsAre("192.168.1.1", "192.168.2.1"));

  // An address on an interface without a best gateway changes nothing; one on a best gateway's
  // interface does.
  ASSERT_FALSE(host_.AddAddr(eth2_, MustParsePrefix("192.168.3.10/24")));
  ASSERT_FALSE(host_.AddAddr(eth0_, MustParsePrefix("192.168.1.11/24")));
  // The gateways are the same two as before; the update is due only to the new address on eth0.
  ev = NextEvent(events_);
  ASSERT_TRUE(ev);
  EXPECT_THAT(GatewayAddrs(*ev), UnorderedElementsAre("192.168.1.1", "192.168.2.1"));

  ASSERT_FALSE(m->Stop());
  EXPECT_FALSE(NextEvent(events_)) << "Stop closes the output channel";
}

TEST_F(MonitorTest, RemovingTheOnlyDefaultRouteAndAddingItBack) {
  auto m = Make(IPVersion::kUnspecified);
  ASSERT_FALSE(m->Start());
  ASSERT_FALSE(host_.DelRoute(Def("192.168.1.1", eth0_, 100)));
  auto ev = NextEvent(events_);
  ASSERT_TRUE(ev);
  // Losing the last gateway is a change too and is reported with an empty list.
  EXPECT_EQ(ev->String(), "IPVersion:[IPv4] BestRouterGateways:[]");
  ASSERT_FALSE(host_.AddRoute(Def("192.168.1.1", eth0_, 100)));
  ev = NextEvent(events_);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->String(), rt::Sprintf("IPVersion:[IPv4] BestRouterGateways:[Addr:[192.168.1.1] "
                                      "Interface:[%s]]",
                                      Interface::FromIndex(eth0_).String()));
  ASSERT_FALSE(m->Stop());
}

TEST_F(MonitorTest, WatchesOnlyItsVersion) {
  ASSERT_FALSE(host_.AddAddr(eth1_, MustParsePrefix("fd00:2::10/64")));
  {
    auto m = Make(IPVersion::kIPv4);
    ASSERT_FALSE(m->Start());
    ASSERT_FALSE(host_.AddRoute(Def("fd00:2::1", eth1_, 0)));
    // If the IPv6 route above had been reported, its event would be read before this one and the
    // version check would fail.
    ASSERT_FALSE(host_.DelRoute(Def("192.168.1.1", eth0_, 100)));  // the sentinel
    auto ev = NextEvent(events_);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->IPVersion, IPVersion::kIPv4);
    ASSERT_FALSE(m->Stop());
  }
  // The next monitor must start from a baseline without an IPv6 gateway, so that adding the route
  // again counts as a change.
  ASSERT_FALSE(host_.DelRoute(Def("fd00:2::1", eth1_, 0)));
  auto m = Make(IPVersion::kUnspecified);
  ASSERT_FALSE(m->Start());
  ASSERT_FALSE(host_.AddRoute(Def("fd00:2::1", eth1_, 0)));
  auto ev = NextEvent(events_);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->IPVersion, IPVersion::kIPv6);
  EXPECT_THAT(GatewayAddrs(*ev), ElementsAre("fd00:2::1"));
  ASSERT_FALSE(m->Stop());
}

TEST_F(MonitorTest, FailedRegistrationLeavesNothingRegistered) {
  struct Case {
    FakeHost::Op op;
    const char* text;
  } cases[] = {
      {FakeHost::Op::kWatchAddrs,
       "ipAddrChangeMonitor start: register addr change cbk: fake host: operation not permitted"},
      {FakeHost::Op::kWatchRoutes,
       "routeChangeMonitor start: register route change cbk: fake host: operation not permitted"},
  };
  // An injected error hits one call only. In the second case the address watch therefore succeeds
  // first, and Start has to end it when the route watch fails.
  for (const auto& c : cases) {
    auto m = Make(IPVersion::kIPv4);
    host_.InjectError(c.op, EPERM);
    EXPECT_EQ(m->Start().text(), c.text);
    EXPECT_EQ(host_.ActiveWatches(), 0);
  }
}

TEST_F(MonitorTest, GatewayFailuresAreLoggedAndRaiseNoEvent) {
  // Hits the baseline computation inside Start, which logs the failure and still succeeds.
  host_.InjectError(FakeHost::Op::kRoutes, EIO);
  auto m = Make(IPVersion::kIPv4);
  ASSERT_FALSE(m->Start());
  EXPECT_THAT(log_.lines(),
              ElementsAre("E Get v4 Gateway Ctxs Error:[get effective default route gateways: get "
                          "routes: get routes: get ip forward table: fake host: input/output "
                          "error]"));
  // Started from no gateways: a failing recomputation keeps that, the next one reports.
  host_.InjectError(FakeHost::Op::kRoutes, EIO);
  // Its recomputation takes the injected error, so no event results and the baseline stays empty.
  ASSERT_FALSE(host_.AddRoute(Def("192.168.2.1", eth1_, 300)));
  ASSERT_FALSE(host_.AddRoute(Def("192.168.2.1", eth1_, 400)));
  auto ev = NextEvent(events_);
  ASSERT_TRUE(ev);
  EXPECT_THAT(GatewayAddrs(*ev), ElementsAre("192.168.1.1"));
  EXPECT_THAT(log_.lines().back(), HasSubstr("E Get Gateway Ctxs Error:[get effective default"));
  ASSERT_FALSE(m->Stop());
}

TEST_F(MonitorTest, StopDoesNotWaitForAReaderOfTheOutput) {
  auto m = Make(IPVersion::kIPv4, 0);  // nobody will ever receive
  ASSERT_FALSE(m->Start());
  // Produces an update that cannot be delivered, since the channel has no buffer and no reader.
  // Stop must return whether or not the processing thread has reached that send.
  ASSERT_FALSE(host_.DelRoute(Def("192.168.1.1", eth0_, 100)));
  auto stopped = std::async(std::launch::async, [&] { return m->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_TRUE(events_.Closed());
  EXPECT_EQ(host_.ActiveWatches(), 0);
}

TEST(MonitorEventTextTest, EventTexts) {
  EXPECT_EQ(String(MonitorEventType::MonitorEventAdd), "MonitorEventAdd");
  EXPECT_EQ(String(MonitorEventType::MonitorEventDelete), "MonitorEventDelete");
  EXPECT_EQ(String(MonitorEventType::MonitorEventUpdate), "MonitorEventUpdate");
  // A value outside the enumeration falls past the switch to the fallback text.
  EXPECT_EQ(String(static_cast<MonitorEventType>(9)), "unknown");
  IPAddrChangeEvent a{MonitorEventType::MonitorEventDelete,
                      InterfaceAddr{Interface::FromIndex(3), MustParseAddr("10.0.0.1")}};
  EXPECT_EQ(
      a.String(),
      "MonitorEventType:[MonitorEventDelete] InterfaceAddr:[Interface:[PlatformInterface:[[LUID:"
      "[3]]]] Address:[10.0.0.1]]");
  // Metric is left at its default, which the expected text shows as 0.
  Route r;
  r.Destination = MustParsePrefix("0.0.0.0/0");
  r.NextHop = MustParseAddr("10.0.0.1");
  r.Interface = Interface::FromIndex(3);
  EXPECT_EQ((RouteChangeEvent{MonitorEventType::MonitorEventAdd, r}).String(),
            "MonitorEventType:[MonitorEventAdd] Route:[Destination:[0.0.0.0/0] NextHop:[10.0.0.1] "
            "Interface:[PlatformInterface:[[LUID:[3]]]] Metric:[0]]");
}

}  // namespace
}  // namespace tunnel::network
