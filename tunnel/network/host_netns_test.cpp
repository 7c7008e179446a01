// Routes, the best-gateway monitor and DNS against the real kernel, inside a network namespace of
// the test's own with a veth pair standing in for the host's network.

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tunnel/network/adapter.h"
#include "tunnel/network/dns.h"
#include "tunnel/network/host.h"
#include "tunnel/network/monitor.h"
#include "tunnel/network/netns_test_util.h"
#include "tunnel/network/packet_test_util.h"
#include "tunnel/network/routes.h"
#include "tunnel/network/routes_test_util.h"

namespace tunnel::network {
namespace {

namespace fs = std::filesystem;
using netaddr::MustParseAddr;
using netaddr::MustParsePrefix;
using ::testing::AllOf;
using testing::CmdResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeRoute;
using testing::NextEvent;
using ::testing::Not;
using testing::TestNetns;
using namespace std::chrono_literals;

class HostNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELT_REQUIRE_NETNS(ns_);
    // eth0 is the host's network: 192.168.50.2/24 with the default route via 192.168.50.1.
    ASSERT_TRUE(AddVeth("eth0", "192.168.50.2/24", true)) << "no veth support";
    ASSERT_EQ(ns_.Ip({"route", "add", "default", "via", "192.168.50.1"}).status, 0);
  }
  void TearDown() override {
    if (!ns_.ok()) return;
    // Nothing of the tunnel may be left: no adapter, so no route through it.
    EXPECT_NE(ns_.Ip({"link", "show", "dev", "zt0"}).status, 0) << "adapter left behind";
  }

  bool AddVeth(const std::string& name, const std::string& addr, bool carrier) {
    if (ns_.Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}).status != 0) {
      return false;
    }
    if (carrier) ns_.Ip({"link", "set", name + "p", "up"});
    ns_.Ip({"link", "set", name, "up"});
    return ns_.Ip({"addr", "add", addr, "dev", name}).status == 0;
  }
  std::string RouteGet(const std::string& dst) {
    return ns_.Ip({dst.find(':') == std::string::npos ? "-4" : "-6", "route", "get", dst}).out;
  }
  int Index(const std::string& name) {
    auto links = SystemHost().Links();
    for (const HostLink& l : *links) {
      if (l.name == name) return l.index;
    }
    return 0;
  }

  TestNetns ns_;
};

std::vector<std::string> Texts(const std::vector<Route>& rs) {
  std::vector<std::string> out;
  for (const Route& r : rs) out.push_back(r.Destination.String() + " via " + r.NextHop.String());
  return out;
}

TEST_F(HostNetnsTest, RoutesAreAddedListedDeletedAndResetAway) {
  ns_.Run([&] {
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    const int zt = *(*tun)->Index(), eth = Index("eth0");
    RouteHandler rh(NewHostRouteHandler(SystemHost()));
    ASSERT_FALSE(rh.SetRoutingEnv());

    ASSERT_FALSE(rh.AddRoute(MakeRoute("10.20.0.0/16", "0.0.0.0", zt)));
    EXPECT_FALSE(rh.AddRoute(MakeRoute("10.20.0.0/16", "0.0.0.0", zt)))
        << "an identical route is there";
    ASSERT_FALSE(rh.AddRoute(MakeRoute("8.8.8.8/32", "192.168.50.1", eth)));
    // IPv6 stays usable on the adapter.
    ASSERT_FALSE(rh.AddRoute(MakeRoute("fd00:20::/64", "::", zt)));
    EXPECT_EQ(rh.Added().size(), 3u);
    EXPECT_THAT(RouteGet("10.20.1.1"), HasSubstr("dev zt0"));
    EXPECT_THAT(RouteGet("8.8.8.8"), HasSubstr("via 192.168.50.1 dev eth0"));
    EXPECT_THAT(RouteGet("fd00:20::1"), HasSubstr("dev zt0"));

    auto local = GetLocalRoutes(SystemHost(), IPVersion::kIPv4);
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_THAT(Texts(*local), ::testing::IsSupersetOf(
                                   {"10.20.0.0/16 via 0.0.0.0", "8.8.8.8/32 via 192.168.50.1",
                                    "10.9.0.0/24 via 0.0.0.0", "192.168.50.0/24 via 0.0.0.0"}));
    auto defs = GetDefaultRoutes(SystemHost(), IPVersion::kIPv4);
    ASSERT_TRUE(defs);
    EXPECT_THAT(Texts(*defs), ElementsAre("0.0.0.0/0 via 192.168.50.1"));
    EXPECT_TRUE((*defs)[0].Interface.IsEqual(Interface::FromIndex(eth)));
    EXPECT_TRUE(*IsDefaultRoutePresent(SystemHost()));

    ASSERT_FALSE(rh.DelRoute(MakeRoute("10.20.0.0/16", "0.0.0.0", zt)));
    EXPECT_FALSE(rh.DelRoute(MakeRoute("10.20.0.0/16", "0.0.0.0", zt)))
        << "gone already counts as deleted";
    EXPECT_THAT(RouteGet("10.20.1.1"), HasSubstr("via 192.168.50.1"));

    // Not recorded but on the adapter: the reset's flush takes it.
    ASSERT_FALSE(
        SystemHost().AddRoute({MustParsePrefix("10.30.0.0/16"), MustParseAddr("0.0.0.0"), zt, 0}));
    EXPECT_FALSE(rh.ResetRoutingEnv(**tun));
    EXPECT_EQ(ns_.Ip({"-4", "route", "show", "dev", "zt0"}).out, "");
    EXPECT_THAT(ns_.Ip({"-6", "route", "show", "dev", "zt0"}).out, Not(HasSubstr("fd00:20")));
    EXPECT_THAT(ns_.Ip({"route", "show"}).out, Not(HasSubstr("8.8.8.8")));
    EXPECT_THAT(RouteGet("8.8.8.8"), HasSubstr("via 192.168.50.1 dev eth0"))
        << "the host's own stay";
    (*tun)->Close();
  });
}

// The full tunnel against the real kernel, through a TUN device: the host's default routes, at
// metric 0 for IPv4, stay the host's for the whole session. Its DHCP client can delete one, add it
// back and replace it, traffic to an address outside every list still goes into the adapter, and
// the end of the session leaves the default route the host has then and no route of the agent's.
TEST_F(HostNetnsTest, TheFullTunnelLeavesTheDefaultRouteToTheHost) {
  ASSERT_EQ(ns_.Ip({"addr", "add", "fd00:50::2/64", "dev", "eth0", "nodad"}).status, 0);
  ASSERT_EQ(ns_.Ip({"-6", "route", "add", "default", "via", "fd00:50::1"}).status, 0);
  ns_.Run([&] {
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    const int zt = *(*tun)->Index(), eth = Index("eth0");
    RouteHandler rh(NewHostRouteHandler(SystemHost()));
    ASSERT_FALSE(rh.SetRoutingEnv());
    // As the subnet manager makes them: the gateway's address around the tunnel, then the full
    // tunnel into it.
    ASSERT_FALSE(rh.AddRoute(MakeRoute("203.0.113.7/32", "192.168.50.1", eth)));
    for (const char* dst : {"0.0.0.0/0", "::/0"}) {
      Route full = MakeRoute(dst, std::string(dst) == "::/0" ? "::" : "0.0.0.0", zt);
      full.IsTunRt = true;
      full.MTU = 1400;
      ASSERT_FALSE(rh.AddRoute(full)) << dst;
    }
    EXPECT_THAT(RouteGet("203.0.113.77"), HasSubstr("dev zt0"));
    EXPECT_THAT(RouteGet("2001:db8::77"), HasSubstr("dev zt0"));
    EXPECT_THAT(RouteGet("203.0.113.7"), HasSubstr("via 192.168.50.1 dev eth0"));

    // The link's default routes go and the DHCP client adds them back, then replaces the IPv4 one.
    ASSERT_EQ(ns_.Ip({"route", "del", "default", "via", "192.168.50.1", "dev", "eth0"}).status, 0);
    CmdResult add = ns_.Ip({"route", "add", "default", "via", "192.168.50.1", "dev", "eth0"});
    EXPECT_EQ(add.status, 0) << add.out;
    ASSERT_EQ(ns_.Ip({"-6", "route", "del", "default", "via", "fd00:50::1", "dev", "eth0"}).status,
              0);
    add = ns_.Ip({"-6", "route", "add", "default", "via", "fd00:50::1", "dev", "eth0"});
    EXPECT_EQ(add.status, 0) << add.out;
    CmdResult replace = ns_.Ip({"route", "replace", "default", "via", "192.168.50.254"});
    ASSERT_EQ(replace.status, 0) << replace.out;
    EXPECT_EQ(ns_.Ip({"-4", "route", "show", "default"}).out,
              "default via 192.168.50.254 dev eth0 \n");

    // Traffic outside every list still goes into the adapter.
    EXPECT_THAT(RouteGet("203.0.113.77"), HasSubstr("dev zt0"));
    EXPECT_THAT(RouteGet("2001:db8::77"), HasSubstr("dev zt0"));
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage ss{};
    auto len = netaddr::MustParseAddrPort("203.0.113.77:9").ToSockaddr(&ss);
    ASSERT_TRUE(len);
    EXPECT_EQ(sendto(fd, "full", 4, 0, reinterpret_cast<sockaddr*>(&ss), *len), 4);
    close(fd);
    auto packet = testing::ReadPacketTo(**tun, MustParseAddr("203.0.113.77"));
    EXPECT_TRUE(packet) << packet.error().text();

    EXPECT_FALSE(rh.ResetRoutingEnv(**tun));
    EXPECT_EQ(ns_.Ip({"-4", "route", "show", "default"}).out,
              "default via 192.168.50.254 dev eth0 \n");
    EXPECT_THAT(ns_.Ip({"-6", "route", "show", "default"}).out,
                HasSubstr("default via fd00:50::1 dev eth0"));
    EXPECT_EQ(ns_.Ip({"-4", "route", "show", "proto", "122"}).out, "");
    EXPECT_EQ(ns_.Ip({"-6", "route", "show", "proto", "122"}).out, "");
    (*tun)->Close();
  });
}

// What the in-memory host copies of Linux: an IPv6 metric of 0 is taken as 1024, and an IPv6
// route beside one with the same destination and metric stays behind it.
TEST_F(HostNetnsTest, IPv6RouteBesideTheHostsWithTheSameMetricStaysBehindIt) {
  ASSERT_EQ(ns_.Ip({"addr", "add", "fd00:50::2/64", "dev", "eth0", "nodad"}).status, 0);
  ASSERT_EQ(ns_.Ip({"-6", "route", "add", "default", "via", "fd00:50::1", "metric", "1024"}).status,
            0);
  ns_.Run([&] {
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    const int zt = *(*tun)->Index();
    ASSERT_FALSE(
        SystemHost().PrependRoute({MustParsePrefix("::/0"), netaddr::IPv6Unspecified(), zt, 0}));
    auto defs = SystemHost().Routes(AF_INET6);
    ASSERT_TRUE(defs);
    std::vector<std::string> got;
    for (const HostRoute& r : *defs) {
      if (r.destination.Bits() == 0) got.push_back(rt::Sprintf("%d %d", r.if_index, r.metric));
    }
    EXPECT_THAT(got,
                ElementsAre(rt::Sprintf("%d 1024", Index("eth0")), rt::Sprintf("%d 1024", zt)));
    auto best = SystemHost().BestRoute(MustParseAddr("2001:db8::1"));
    ASSERT_TRUE(best) << best.error().text();
    EXPECT_EQ(best->if_index, Index("eth0"));
    (*tun)->Close();
  });
}

// The kernel's side of route ownership: the agent's routes carry its protocol, a slot the host
// fills is not taken, and neither a delete, the reset nor the clean-up after a crash reaches a
// route of the host's, also one that came back after a link flap.
TEST_F(HostNetnsTest, TheAgentOwnsOnlyTheRoutesTheKernelCreatedForIt) {
  ns_.Run([&] {
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    const int eth = Index("eth0");
    RouteHandler rh(NewHostRouteHandler(SystemHost()));
    // An exclusion of the host's own default route.
    EXPECT_FALSE(rh.AddRoute(MakeRoute("0.0.0.0/0", "192.168.50.1", eth)));
    ASSERT_FALSE(rh.AddRoute(MakeRoute("10.40.0.0/16", "192.168.50.1", eth)));
    EXPECT_EQ(rh.Added().size(), 1u);
    EXPECT_THAT(ns_.Ip({"route", "show", "10.40.0.0/16"}).out, HasSubstr("proto 122"));
    // The link flaps: the kernel drops the routes through it, the host's configuration puts its
    // own back, one of them where the agent's was.
    ASSERT_EQ(ns_.Ip({"link", "set", "eth0", "down"}).status, 0);
    ASSERT_EQ(ns_.Ip({"link", "set", "eth0", "up"}).status, 0);
    ASSERT_EQ(ns_.Ip({"route", "add", "default", "via", "192.168.50.1"}).status, 0);
    ASSERT_EQ(ns_.Ip({"route", "add", "10.40.0.0/16", "via", "192.168.50.1"}).status, 0);
    EXPECT_FALSE(rh.ResetRoutingEnv(**tun));
    EXPECT_THAT(ns_.Ip({"route", "show"}).out,
                AllOf(HasSubstr("default via 192.168.50.1"), HasSubstr("10.40.0.0/16 via")));
    // What a killed agent left goes at the next start; the host's own stays.
    ASSERT_EQ(
        ns_.Ip({"route", "prepend", "10.40.0.0/16", "via", "192.168.50.1", "proto", "122"}).status,
        0);
    auto gone = RemoveAgentRoutes(SystemHost());
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_EQ(gone->size(), 1u);
    EXPECT_THAT(ns_.Ip({"route", "show", "10.40.0.0/16"}).out,
                AllOf(HasSubstr("10.40.0.0/16 via 192.168.50.1 dev eth0"), Not(HasSubstr("122"))));
    (*tun)->Close();
  });
}

// What discovery reports as the interface's hardware address: the link-layer address, none for
// the loopback's zeros or a TUN device.
TEST_F(HostNetnsTest, LinksCarryTheirHardwareAddress) {
  ASSERT_EQ(ns_.Ip({"link", "set", "eth0", "address", "02:00:5e:00:53:0a"}).status, 0);
  ns_.Run([&] {
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    auto links = SystemHost().Links();
    ASSERT_TRUE(links) << links.error().text();
    std::map<std::string, std::vector<uint8_t>> hw;
    for (const HostLink& l : *links) hw[l.name] = l.hardware_addr;
    EXPECT_EQ(hw["eth0"], (std::vector<uint8_t>{0x02, 0x00, 0x5e, 0x00, 0x53, 0x0a}));
    EXPECT_TRUE(hw.count("lo") && hw["lo"].empty());
    EXPECT_TRUE(hw.count("zt0") && hw["zt0"].empty());
    EXPECT_EQ(SystemHost().LinkByIndex(Index("eth0"))->hardware_addr, hw["eth0"]);
    (*tun)->Close();
  });
}

TEST_F(HostNetnsTest, RoutesOnInterfacesWithoutCarrierAreNotListed) {
  ASSERT_TRUE(AddVeth("eth1", "192.168.60.2/24", false));
  ns_.Run([&] {
    auto local = GetLocalRoutes(SystemHost(), IPVersion::kIPv4);
    ASSERT_TRUE(local);
    EXPECT_THAT(Texts(*local), Not(::testing::Contains("192.168.60.0/24 via 0.0.0.0")));
    EXPECT_THAT(Texts(*local), ::testing::Contains("192.168.50.0/24 via 0.0.0.0"));
  });
}

TEST_F(HostNetnsTest, GatewayOfTheBestRoute) {
  ns_.Run([&] {
    const int eth = Index("eth0");
    auto on_link = getPlatformGateway(SystemHost(), MustParseAddr("192.168.50.77"));
    ASSERT_TRUE(on_link) << on_link.error().text();
    EXPECT_TRUE(on_link->Addr.IsUnspecified());
    EXPECT_TRUE(on_link->Interface.IsEqual(Interface::FromIndex(eth)));
    auto far = getPlatformGateway(SystemHost(), MustParseAddr("8.8.8.8"));
    ASSERT_TRUE(far);
    EXPECT_EQ(far->Addr, MustParseAddr("192.168.50.1"));
    EXPECT_TRUE(far->Interface.IsEqual(Interface::FromIndex(eth)));
    auto none = getPlatformGateway(SystemHost(), MustParseAddr("2001:db8::1"));
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().text(), ::testing::StartsWith("get best route: "));
    EXPECT_EQ(rt::Errno(none.error()), ENETUNREACH);
  });
}

TEST_F(HostNetnsTest, MonitorReportsDefaultGatewayChangesAndEndsOnStop) {
  ASSERT_TRUE(AddVeth("eth1", "192.168.60.2/24", true));
  ns_.Run([&] {
    const int eth0 = Index("eth0"), eth1 = Index("eth1");
    rt::Chan<BestRouterGatewaysUpdateEvent> events(5);
    BestRouterGatewaysChangeMonitor m(nullptr, IPVersion::kUnspecified, events);
    ASSERT_FALSE(m.Start());

    // A worse default route changes nothing; removing the best one makes it the best.
    ASSERT_EQ(ns_.Ip({"route", "add", "default", "via", "192.168.60.1", "metric", "500"}).status,
              0);
    ASSERT_EQ(ns_.Ip({"route", "del", "default", "via", "192.168.50.1"}).status, 0);
    auto ev = NextEvent(events);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->IPVersion, IPVersion::kIPv4);
    ASSERT_EQ(ev->BestRouterGateways.size(), 1u);
    EXPECT_EQ(ev->BestRouterGateways[0].Addr, MustParseAddr("192.168.60.1"));
    EXPECT_TRUE(ev->BestRouterGateways[0].Interface.IsEqual(Interface::FromIndex(eth1)));

    ASSERT_EQ(ns_.Ip({"route", "del", "default"}).status, 0);
    ev = NextEvent(events);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->String(), "IPVersion:[IPv4] BestRouterGateways:[]");

    ASSERT_EQ(ns_.Ip({"route", "add", "default", "via", "192.168.50.1"}).status, 0);
    ev = NextEvent(events);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->BestRouterGateways.size(), 1u);
    EXPECT_EQ(ev->BestRouterGateways[0].Addr, MustParseAddr("192.168.50.1"));
    EXPECT_TRUE(ev->BestRouterGateways[0].Interface.IsEqual(Interface::FromIndex(eth0)));

    // A new address on the best gateway's interface.
    ASSERT_EQ(ns_.Ip({"addr", "add", "192.168.50.3/24", "dev", "eth0"}).status, 0);
    ev = NextEvent(events);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->IPVersion, IPVersion::kIPv4);

    ASSERT_FALSE(m.Stop());
    EXPECT_FALSE(NextEvent(events)) << "Stop closes the output channel";
  });
}

constexpr char kOriginal[] = "nameserver 192.168.50.1\nsearch corp.lan\n";

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

DNSConfig TunnelDNS() {
  DNSConfig cfg;
  cfg.Servers = {MustParseAddr("10.0.0.53"), MustParseAddr("fd00::53")};
  cfg.SearchDomains = {"a.test"};
  cfg.MatchDomains = {"c.test"};
  return cfg;
}

class DnsNetnsTest : public HostNetnsTest {
 protected:
  void SetUp() override {
    HostNetnsTest::SetUp();
    if (IsSkipped()) return;
    created_etc_netns_ = !fs::exists("/etc/netns");
    fs::create_directories("/etc/netns/" + ns_.name());
    std::ofstream(ns_.ResolvConfPath()) << kOriginal;
  }
  void TearDown() override {
    HostNetnsTest::TearDown();
    if (created_etc_netns_) {
      std::error_code ec;
      fs::remove_all("/etc/netns/" + ns_.name(), ec);
      fs::remove("/etc/netns", ec);  // only when empty
    }
  }
  bool created_etc_netns_ = false;
  // What programs run in the namespace see.
  std::string Seen() {
    return testing::RunCmd({"ip", "netns", "exec", ns_.name(), "cat", "/etc/resolv.conf"}).out;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/etc/netns/" + ns_.name()))
      out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(DnsNetnsTest, ServersAndDomainsAreSetOnTheAdapterAndClearedAgain) {
  ns_.Run([&] {
    auto tun = newTunnelInterface("zt0", MustParsePrefix("10.9.0.2/24"), 1400);
    ASSERT_TRUE(tun) << tun.error().text();
    auto h = NewResolvConfDNSHandler({ns_.ResolvConfPath(), ""});
    ASSERT_FALSE(h->SetDNSConfig(TunnelDNS(), **tun));
    EXPECT_THAT(
        Seen(),
        HasSubstr(
            "nameserver 10.0.0.53\nnameserver 192.168.50.1\nsearch a.test c.test corp.lan\n"));
    EXPECT_THAT(Seen(), Not(HasSubstr("fd00::53")));
    ASSERT_FALSE(h->UnsetDNSConfig(**tun));
    EXPECT_EQ(Seen(), kOriginal);
    EXPECT_THAT(Names(), ElementsAre("resolv.conf"));
    (*tun)->Close();
  });
}

// Runs in a child started through `ip netns exec`, where /etc/resolv.conf is the namespace's
// file bind-mounted over the host's: "set" applies the tunnel's DNS and waits to be killed,
// "restore" is the next run.
TEST(DnsChildProcess, Run) {
  const char* mode = std::getenv("ZELT_DNS_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "only runs as the child of DnsNetnsTest";
  const std::string ns = std::getenv("ZELT_DNS_CHILD_NS");
  const std::string own = "/etc/netns/" + ns + "/resolv.conf";
  // Never touch a resolv.conf that is not the namespace's own.
  struct stat a, b;
  ASSERT_EQ(stat("/etc/resolv.conf", &a), 0);
  ASSERT_EQ(stat(own.c_str(), &b), 0);
  ASSERT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino) << "/etc/resolv.conf is not " << own;
  // The saved copy lives outside /etc/netns/<name>, which `ip netns exec` would try to mount.
  ResolvConfOptions opts{"/etc/resolv.conf", std::string(std::getenv("ZELT_DNS_CHILD_SAVED"))};
  auto h = NewResolvConfDNSHandler(opts);
  if (std::string(mode) == "set") {
    ASSERT_FALSE(h->SetDNSConfig(TunnelDNS(), Interface::FromIndex(1)));
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  }
}

TEST_F(DnsNetnsTest, AfterAKillTheNextRunPutsTheHostsSettingsBack) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  char tmpl[] = "/tmp/dns-child-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string saved_dir = tmpl;
  auto spawn = [&](const char* mode, int* out_fd) {
    std::string m = std::string("ZELT_DNS_CHILD=") + mode, nsv = "ZELT_DNS_CHILD_NS=" + ns_.name();
    std::string saved = "ZELT_DNS_CHILD_SAVED=" + saved_dir + "/resolv.conf.saved";
    std::vector<std::string> argv = {"ip",       "netns", "exec",
                                     ns_.name(), self,    "--gtest_filter=DnsChildProcess.Run"};
    std::vector<char*> args, env;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    env.push_back(m.data());
    env.push_back(nsv.data());
    env.push_back(saved.data());
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    env.push_back(path.data());
    env.push_back(nullptr);
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawnp(&pid, "ip", &fa, nullptr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    *out_fd = p[0];
    return pid;
  };

  int out = -1;
  testing::ChildProcess owner(spawn("set", &out));
  std::string got;
  char buf[256];
  while (got.find("ready\n") == std::string::npos && got.find("FAILED") == std::string::npos) {
    ssize_t r = read(out, buf, sizeof(buf));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  ASSERT_THAT(got, HasSubstr("ready\n"));
  EXPECT_THAT(Seen(), HasSubstr("nameserver 10.0.0.53"));
  owner.Kill();
  close(out);
  EXPECT_THAT(Seen(), HasSubstr("nameserver 10.0.0.53")) << "a kill leaves the settings behind";

  testing::ChildProcess next(spawn("restore", &out));
  while (read(out, buf, sizeof(buf)) > 0) {
  }
  close(out);
  const int st = next.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(Seen(), kOriginal);
  EXPECT_EQ(ReadFile(ns_.ResolvConfPath()), kOriginal);
  EXPECT_THAT(Names(), ElementsAre("resolv.conf"));
  EXPECT_TRUE(fs::is_empty(saved_dir)) << "the saved copy and its lock are gone";
  fs::remove_all(saved_dir);
}

}  // namespace
}  // namespace tunnel::network
