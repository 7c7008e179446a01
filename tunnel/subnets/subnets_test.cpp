// Designated initializers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "pkg/rt/fake_clock.h"
#include "tests/support/eventually.h"
#include "tunnel/network/fake_host.h"
#include "tunnel/network/fakes.h"
#include "tunnel/subnets/subnets.h"

namespace tunnel::subnets {
namespace {

using netaddr::MustParseAddr;
using netaddr::MustParsePrefix;
using network::FakeHost;

// Answers from a table; a name can be made to hang until its context ends. Counts the lookups
// running at once.
class ScriptedResolver final : public Resolver {
 public:
  rt::Result<std::vector<netaddr::Addr>> LookupIPv4(const rt::Context& ctx,
                                                    const std::string& name) override {
    int now = ++running_;
    int seen = maxRunning_.load();
    while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
    }
    calls_++;
    std::vector<netaddr::Addr> out;
    bool fail = false, hang = false;
    {
      std::lock_guard lk(mu_);
      hang = hang_.count(name) != 0;
      auto it = answers_.find(name);
      if (it == answers_.end()) {
        fail = true;
      } else {
        out = it->second;
      }
    }
    if (hang) {
      ctx.Wait();
    } else if (slow_.count() > 0) {
      ctx.WaitFor(slow_);
    }
    --running_;
    if (hang) return tl::unexpected(ctx.Err());
    if (fail) return tl::unexpected(rt::Errorf("lookup %s: no such host", name));
    return out;
  }

  void Set(const std::string& name, std::vector<std::string> addrs) {
    std::lock_guard lk(mu_);
    auto& v = answers_[name];
    v.clear();
    for (const auto& a : addrs) v.push_back(MustParseAddr(a));
  }
  void Fail(const std::string& name) {
    std::lock_guard lk(mu_);
    answers_.erase(name);
  }
  void Hang(const std::string& name) {
    std::lock_guard lk(mu_);
    hang_.insert(name);
  }
  void SetSlow(std::chrono::milliseconds d) { slow_ = d; }
  int MaxRunning() const { return maxRunning_; }
  int Calls() const { return calls_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<netaddr::Addr>> answers_;
  std::set<std::string> hang_;
  std::chrono::milliseconds slow_{0};
  std::atomic<int> running_{0}, maxRunning_{0}, calls_{0};
};

class CapturingLogger final : public common::Logger {
 public:
  void Info(std::string_view m) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(m);
  }
  void Error(std::string_view m) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(m);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A host with one physical interface (192.0.2.10/24, default route via 192.0.2.1) and a tunnel
// adapter (198.51.100.2/24, MTU 1400).
struct Fixture {
  FakeHost host;
  int eth = 0;
  std::unique_ptr<network::TunnelInterface> tun;
  ScriptedResolver resolver;
  rt::FakeClock clock;
  std::shared_ptr<CapturingLogger> logp = std::make_shared<CapturingLogger>();
  CapturingLogger& log = *logp;

  Fixture() {
    eth = host.AddLink("eth0");
    EXPECT_FALSE(host.AddAddr(eth, MustParsePrefix("192.0.2.10/24")));
    EXPECT_FALSE(host.AddRoute({MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.0.2.1"), eth, 0}));
    auto t =
        network::NewFakeTunnelInterface(host, "zelt0", MustParsePrefix("198.51.100.2/24"), 1400);
    EXPECT_TRUE(t.has_value());
    tun = std::move(*t);
  }

  int TunIndex() const { return tun->Index().value(); }

  ManagerConfig Config(RoutingInfo ri) {
    ManagerConfig c;
    c.Gateway.Addr = MustParseAddr("192.0.2.1");
    c.Gateway.Interface = network::Interface::FromIndex(eth);
    c.TunIntf = tun.get();
    c.PeerESPAddr = MustParseAddr("203.0.113.7");
    c.Routing = std::move(ri);
    c.LogSubnetsUpdates = true;
    c.Logger = logp;
    c.Host = &host;
    c.Resolver = &resolver;
    c.Clock = &clock;
    return c;
  }

  // "dst via hop" for routes that go around the tunnel, "dst" for routes into it, leaving out
  // what the host had before (its default route, the two interfaces' own networks).
  std::pair<std::set<std::string>, std::set<std::string>> Routes() {
    std::set<std::string> in, ex;
    const auto routes = host.Routes(AF_INET).value();
    for (const auto& r : routes) {
      std::string d = r.destination.String();
      if (r.if_index == TunIndex()) {
        if (d != "198.51.100.0/24") in.insert(d);
      } else if (d != "0.0.0.0/0" && d != "192.0.2.0/24") {
        ex.insert(d + " via " + r.next_hop.String());
      }
    }
    return {in, ex};
  }
};

std::vector<netaddr::Prefix> P(std::initializer_list<const char*> l) {
  std::vector<netaddr::Prefix> out;
  for (const char* s : l) out.push_back(MustParsePrefix(s));
  return out;
}

struct SetCase {
  const char* name;
  RoutingInfo ri;
  std::vector<std::pair<const char*, const char*>> localRoutes;  // destination, next hop on eth
  std::map<std::string, std::vector<std::string>> answers;
  const char* peer;
  std::set<std::string> wantIn;
  std::set<std::string> wantEx;
};

TEST(SubnetManager, TargetSetsTable) {
  const std::vector<SetCase> cases = {
      {"full tunnel alone",
       {.EnableFullTunnel = true},
       {},
       {},
       "203.0.113.7",
       {"0.0.0.0/0"},
       {"203.0.113.7/32 via 192.0.2.1"}},
      {"ipv6 peer adds no exclusion",
       {.EnableFullTunnel = true},
       {},
       {},
       "2001:db8::7",
       {"0.0.0.0/0"},
       {}},
      {"ipv4-mapped peer counts as ipv4",
       {},
       {},
       {},
       "::ffff:203.0.113.9",
       {},
       {"203.0.113.9/32 via 192.0.2.1"}},
      {"forced inclusion beats exclusion",
       {.ForcedInclusionSubnets = P({"10.9.0.0/16"}), .ExclusionSubnets = P({"10.9.0.0/16"})},
       {},
       {},
       "2001:db8::7",
       {"10.9.0.0/16"},
       {}},
      {"equal exclusion removes inclusion, nested prefixes both stay",
       {.InclusionSubnets = P({"10.0.0.0/8", "172.16.0.0/12"}),
        .ExclusionSubnets = P({"10.1.0.0/16", "172.16.0.0/12"})},
       {},
       {},
       "2001:db8::7",
       {"10.0.0.0/8"},
       {"10.1.0.0/16 via 192.0.2.1", "172.16.0.0/12 via 192.0.2.1"}},
      {"host bits cleared, ipv6 ignored",
       {.InclusionSubnets = P({"10.1.2.3/8", "2001:db8::/32", "::ffff:10.0.0.0/104"})},
       {},
       {},
       "2001:db8::7",
       {"10.0.0.0/8"},
       {}},
      {"local conflicts dropped unless forced or excluded",
       {.InclusionSubnets = P({"192.168.1.0/25", "192.168.0.0/16"}),
        .ForcedInclusionSubnets = P({"192.168.1.128/25"}),
        .ExclusionSubnets = P({"192.168.1.64/26"}),
        .InclusionFQDNs = {"printer.example"}},
       {{"192.168.1.0/24", "192.0.2.254"}},
       {{"printer.example", {"192.168.1.7", "10.20.0.1"}}},
       "2001:db8::7",
       {"192.168.0.0/16", "192.168.1.128/25", "10.20.0.1/32"},
       {"192.168.1.64/26 via 192.0.2.254"}},
      {"local conflicts allowed",
       {.InclusionSubnets = P({"192.168.1.0/25"}),
        .InclusionFQDNs = {"printer.example"},
        .AllowLocalRouteConflict = true},
       {{"192.168.1.0/24", "192.0.2.254"}},
       {{"printer.example", {"192.168.1.7"}}},
       "2001:db8::7",
       {"192.168.1.0/25", "192.168.1.7/32"},
       {}},
      {"exclusion takes the first containing local route, not the most specific",
       {.ExclusionSubnets = P({"8.8.8.8/32", "9.9.9.9/32"})},
       {{"8.0.0.0/8", "192.0.2.250"}, {"8.8.8.0/24", "192.0.2.251"}},
       {},
       "2001:db8::7",
       {},
       {"8.8.8.8/32 via 192.0.2.250", "9.9.9.9/32 via 192.0.2.1"}},
      {"a name in both lists is an exclusion name",
       {.InclusionFQDNs = {"both.example", "in.example"}, .ExclusionFQDNs = {"both.example"}},
       {},
       {{"both.example", {"10.5.5.5"}}, {"in.example", {"10.6.6.6", "::ffff:10.6.6.7"}}},
       "2001:db8::7",
       {"10.6.6.6/32", "10.6.6.7/32"},
       {"10.5.5.5/32 via 192.0.2.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [dst, hop] : c.localRoutes) {
      ASSERT_FALSE(f.host.AddRoute({MustParsePrefix(dst), MustParseAddr(hop), f.eth, 0}));
    }
    for (const auto& [n, a] : c.answers) f.resolver.Set(n, a);
    auto cfg = f.Config(c.ri);
    cfg.PeerESPAddr = MustParseAddr(c.peer);
    auto m = Manager::NewManager(cfg);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    (*m)->Start();
    (*m)->StartMonitoring();
    (*m)->WaitForFirstUpdate();
    auto [in, ex] = f.Routes();
    // Local routes the test added are part of the host, not of the manager.
    for (const auto& [dst, hop] : c.localRoutes) ex.erase(std::string(dst) + " via " + hop);
    EXPECT_EQ(in, c.wantIn);
    EXPECT_EQ(ex, c.wantEx);
    (*m)->Stop();
    auto [inAfter, exAfter] = f.Routes();
    for (const auto& [dst, hop] : c.localRoutes) exAfter.erase(std::string(dst) + " via " + hop);
    EXPECT_TRUE(inAfter.empty() && exAfter.empty()) << "routes left after stop";
  }
}

TEST(SubnetManager, NoNamesMeansOneUpdateAndNoTicker) {
  Fixture f;
  auto m = Manager::NewManager(f.Config({.InclusionSubnets = P({"10.0.0.0/8"})})).value();
  m->Start();
  m->StartMonitoring();
  m->WaitForFirstUpdate();
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  const std::vector<std::string> want = {
      "exclusionSubnetsToDelete:[]", "inclusionSubnetsToDelete:[]",
      "exclusionSubnetsToAdd:[203.0.113.7/32]", "inclusionSubnetsToAdd:[10.0.0.0/8]"};
  EXPECT_EQ(f.log.Lines(), want);
  m->Stop();
}

TEST(SubnetManager, AddressesStayForTheKeepTimeThenGo) {
  Fixture f;
  f.resolver.Set("app.example", {"10.1.1.1"});
  auto m = Manager::NewManager(f.Config({.InclusionFQDNs = {"app.example"}})).value();
  m->Start();
  m->StartMonitoring();
  m->WaitForFirstUpdate();
  EXPECT_EQ(f.Routes().first, (std::set<std::string>{"10.1.1.1/32"}));

  // The name moves: the old address stays routed until unseen for longer than 180 s.
  f.resolver.Set("app.example", {"10.2.2.2"});
  // One period: the update has read the time once it has logged (five lines per update), so
  // the next advance cannot overtake it; its routes follow.
  auto tick = [&](size_t n) {
    size_t before = f.log.Lines().size();
    ASSERT_TRUE(f.clock.WaitForTimers(1));
    f.clock.Advance(std::chrono::seconds(60));
    ASSERT_TRUE(testsupport::Eventually([&] { return f.log.Lines().size() >= before + 5; }));
    ASSERT_TRUE(testsupport::Eventually([&] { return f.Routes().first.size() == n; }));
  };
  tick(2);  // t=60: both
  EXPECT_EQ(f.Routes().first, (std::set<std::string>{"10.1.1.1/32", "10.2.2.2/32"}));
  f.resolver.Fail("app.example");  // a failing name keeps what it had
  tick(2);                         // t=120
  tick(2);                         // t=180: 10.1.1.1 expires at 180 exactly, not before
  tick(1);  // t=240: 10.1.1.1 unseen for 240 s, gone; 10.2.2.2 seen at 60 expires at 240
  EXPECT_EQ(f.Routes().first, (std::set<std::string>{"10.2.2.2/32"}));
  m->Stop();
}

TEST(SubnetManager, AtMostTwentyLookupsAtOnce) {
  Fixture f;
  RoutingInfo ri;
  for (int i = 0; i < 45; i++) {
    std::string n = "host" + std::to_string(i) + ".example";
    ri.InclusionFQDNs.push_back(n);
    f.resolver.Set(n, {"10.3.0." + std::to_string(i + 1)});
  }
  f.resolver.SetSlow(std::chrono::milliseconds(20));
  auto m = Manager::NewManager(f.Config(ri)).value();
  m->Start();
  m->StartMonitoring();
  m->WaitForFirstUpdate();
  EXPECT_LE(f.resolver.MaxRunning(), 20);
  EXPECT_GT(f.resolver.MaxRunning(), 1);
  EXPECT_EQ(f.Routes().first.size(), 45u);
  m->Stop();
}

TEST(SubnetManager, StopEndsAHangingLookupAndChangesNothing) {
  Fixture f;
  f.resolver.Hang("slow.example");
  auto m = Manager::NewManager(f.Config({.InclusionSubnets = P({"10.0.0.0/8"}),
                                         .InclusionFQDNs = {"slow.example"}}))
               .value();
  m->Start();
  m->StartMonitoring();
  ASSERT_TRUE(testsupport::Eventually([&] { return f.resolver.Calls() == 1; }));
  m->Stop();  // returns although the lookup would never finish on its own
  auto [in, ex] = f.Routes();
  EXPECT_TRUE(in.empty());
  EXPECT_TRUE(ex.empty());
}

TEST(SubnetManager, StopBeforeMonitoringRunsNoUpdate) {
  Fixture f;
  auto m = Manager::NewManager(f.Config({.EnableFullTunnel = true})).value();
  m->Start();
  ASSERT_FALSE(m->AddInclusionSubnet(MustParsePrefix("10.53.0.1/32")));
  EXPECT_EQ(f.Routes().first, (std::set<std::string>{"10.53.0.1/32"}));
  m->Stop();
  bool closed = false;
  m->UpdatedOnce().TryRecv(&closed);
  EXPECT_FALSE(closed) << "first-update signal raised without an update";
  EXPECT_TRUE(f.Routes().first.empty());
  EXPECT_TRUE(f.log.Lines().empty());
}

TEST(SubnetManager, PinnedRoutesSurviveUpdates) {
  Fixture f;
  // The heartbeat address is also what an inclusion name resolves to, until it stops resolving.
  f.resolver.Set("gw.example", {"10.99.0.1"});
  auto cfg = f.Config({.InclusionFQDNs = {"gw.example"}});
  cfg.AddressKeep = std::chrono::seconds(30);
  auto m = Manager::NewManager(cfg).value();
  m->Start();
  ASSERT_FALSE(m->AddInclusionSubnet(MustParsePrefix("10.99.0.1/32")));
  m->StartMonitoring();
  m->WaitForFirstUpdate();
  f.resolver.Fail("gw.example");
  int before = f.resolver.Calls();
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const auto& l : f.log.Lines()) {
      if (l == "inclusionSubnetsToDelete:[10.99.0.1/32]") return true;
    }
    return false;
  }));
  EXPECT_GT(f.resolver.Calls(), before);
  EXPECT_EQ(f.Routes().first, (std::set<std::string>{"10.99.0.1/32"}));
  m->Stop();
  EXPECT_TRUE(f.Routes().first.empty());
}

TEST(SubnetManager, FailedRoutesAreLoggedAndCountAsApplied) {
  Fixture f;
  auto m = Manager::NewManager(f.Config({.InclusionSubnets = P({"10.0.0.0/8"})})).value();
  f.host.InjectError(FakeHost::Op::kAddRoute, EPERM, 2);
  m->Start();
  m->StartMonitoring();
  m->WaitForFirstUpdate();
  int errors = 0;
  for (const auto& l : f.log.Lines()) {
    if (l.rfind("Add Inclusion Subnet:[10.0.0.0/8] Error:[network add route: ", 0) == 0 ||
        l.rfind("Add Exclusion Subnet:[203.0.113.7/32] Error:[network add route: ", 0) == 0) {
      errors++;
    }
  }
  EXPECT_EQ(errors, 2);
  m->Stop();
}

TEST(SubnetManager, NewManagerErrors) {
  Fixture f;
  f.host.InjectError(FakeHost::Op::kRoutes, EIO, 5);
  auto m = Manager::NewManager(f.Config({}));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text().rfind("get routes: ", 0), 0u) << m.error().text();
}

TEST(SubnetManager, ResolvedDomainsText) {
  EXPECT_EQ(resolvedDomainsStr({"a.example", "b.example"},
                               {{MustParseAddr("10.0.0.2"), MustParseAddr("10.0.0.1")}, {}}),
            "a.example:[10.0.0.1 10.0.0.2]\nb.example:[]\n");
}

}  // namespace
}  // namespace tunnel::subnets
