// Designated initializers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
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
  // Copies the scripted outcome under the lock, then waits without it, so Set, Fail and other
  // lookups can go on while this one hangs. The count in calls_ goes up before the wait: a test
  // that sees Calls() reach 1 knows a lookup has begun, even one that will hang.
  rt::Result<std::vector<netaddr::Addr>> LookupIPv4(const rt::Context& ctx,
                                                    const std::string& name) override {
    int now = ++running_;
    int seen = maxRunning_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
    // another lookup has stored a value at least as high: with now 5 and seen 3, if another thread
    // stores 6 first, seen becomes 6 and 5 is dropped.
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
    // Hanging is checked first, so a hanging name needs no entry in answers_: its result is the
    // context's error and not "no such host".
    if (hang) {
      ctx.Wait();
    } else if (slow_.count() > 0) {
      ctx.WaitFor(slow_);
    }
    // Comes after the wait and before the returns, so the time spent waiting counts as running and
    // no outcome leaves the counter too high.
    --running_;
    if (hang) return tl::unexpected(ctx.Err());
    if (fail) return tl::unexpected(rt::Errorf("lookup %s: no such host", name));
    return out;
  }

  // Replaces the whole answer, so a name can move between updates; a lookup that has already
  // copied the old list still returns it. IPv4-mapped addresses are handed on as parsed, which the
  // table of target sets uses.
  void Set(const std::string& name, std::vector<std::string> addrs) {
    std::lock_guard lk(mu_);
    auto& v = answers_[name];
    v.clear();
    for (const auto& a : addrs) v.push_back(MustParseAddr(a));
  }
  // A name without an entry is what LookupIPv4 reports as not found, so names that were never Set
  // fail in the same way.
  void Fail(const std::string& name) {
    std::lock_guard lk(mu_);
    answers_.erase(name);
  }
  void Hang(const std::string& name) {
    std::lock_guard lk(mu_);
    hang_.insert(name);
  }
  // slow_ is a plain field that lookups read without the lock, so set it before the manager starts
  // looking names up.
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

// Info and Error lines go into one list in order of arrival, so tests match on the text and not on
// the level. The lock is needed because the monitor task logs while the test reads.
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
  // Returns a copy, so a caller can walk the lines while the monitor task adds more.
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
  // Members are destroyed in reverse order, so the adapter built on this host goes before it. The
  // manager's config points at the host, adapter, resolver and clock in here, so a test declares
  // its Fixture before its manager.
  FakeHost host;
  int eth = 0;
  std::unique_ptr<network::TunnelInterface> tun;
  ScriptedResolver resolver;
  rt::FakeClock clock;
  std::shared_ptr<CapturingLogger> logp = std::make_shared<CapturingLogger>();
  // Bound to *logp at construction, so it has to stay declared after logp.
  CapturingLogger& log = *logp;

  // Uses EXPECT because gtest's ASSERT macros return from the enclosing function in a way a
  // constructor does not allow. An rt::Error that tests false means success.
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

  // One update period. The update has read the time once it has logged (five lines per update),
  // so the next advance cannot overtake it; its route changes come after the lines.
  void Tick() {
    // Taken before the clock moves, so that lines of the new update are not counted as old ones:
    // with 5 lines here, the wait below ends at 10.
    const size_t before = log.Lines().size();
    // The monitor task must have its timer armed before the clock moves; an advance made earlier
    // would not fire it, and the wait for new lines would fail.
    ASSERT_TRUE(clock.WaitForTimers(1));
    // Equals the default UpdatePeriod, which Config leaves alone. A test that changes the period
    // cannot use Tick as it stands.
    clock.Advance(std::chrono::seconds(60));
    ASSERT_TRUE(testsupport::Eventually([&] { return log.Lines().size() >= before + 5; }));
  }

  // The update period (60 s), keep time (180 s) and lookup limit (20) stay at their defaults, and
  // the tests' times and bounds are worked out from them. LogSubnetsUpdates has to be on because
  // Tick and several tests follow the manager by its log lines.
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
    // Held in a named variable on purpose: looping directly over value() of the temporary result
    // would, before C++23, read a list that has already been destroyed.
    const auto routes = host.Routes(AF_INET).value();
    for (const auto& r : routes) {
      std::string d = r.destination.String();
      // The interface decides the side, not the owner: a route that the test itself put on eth
      // also lands in `ex`, and callers have to take it out again.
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

// Cases are filled by position, so a new field belongs at the end or every case has to change.
// Expected routes use the text form that Routes() returns.
struct SetCase {
  const char* name;
  RoutingInfo ri;
  std::vector<std::pair<const char*, const char*>> localRoutes;  // destination, next hop on eth
  std::map<std::string, std::vector<std::string>> answers;
  // An IPv4 peer, mapped form included, gets its own /32 exclusion. Cases about something else use
  // an IPv6 peer to keep that route out of wantEx.
  const char* peer;
  std::set<std::string> wantIn;
  std::set<std::string> wantEx;
};

TEST(SubnetManager, TargetSetsTable) {
  const std::vector<SetCase> cases = {
      // The host carries the full tunnel's 0.0.0.0/0 as two halves.
      {"full tunnel alone",
       {.EnableFullTunnel = true},
       {},
       {},
       "203.0.113.7",
       {"0.0.0.0/1", "128.0.0.0/1"},
       {"203.0.113.7/32 via 192.0.2.1"}},
      {"ipv6 peer adds no exclusion",
       {.EnableFullTunnel = true},
       {},
       {},
       "2001:db8::7",
       {"0.0.0.0/1", "128.0.0.0/1"},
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
      // Must come before NewManager, which reads the host's routes once; a route added later would
      // not be seen as local.
      ASSERT_FALSE(f.host.AddRoute({MustParsePrefix(dst), MustParseAddr(hop), f.eth, 0}));
    }
    for (const auto& [n, a] : c.answers) f.resolver.Set(n, a);
    auto cfg = f.Config(c.ri);
    cfg.PeerESPAddr = MustParseAddr(c.peer);
    auto m = Manager::NewManager(cfg);
    // A fatal check, because the lines below dereference the result.
    ASSERT_TRUE(m.has_value()) << m.error().text();
    (*m)->Start();
    (*m)->StartMonitoring();
    (*m)->WaitForFirstUpdate();
    // Read without polling: the first-update signal is raised after the routes are applied, and
    // the fake clock is not advanced here, so no second update can change them.
    auto [in, ex] = f.Routes();
    // Local routes the test added are part of the host, not of the manager.
    for (const auto& [dst, hop] : c.localRoutes) ex.erase(std::string(dst) + " via " + hop);
    EXPECT_EQ(in, c.wantIn);
    EXPECT_EQ(ex, c.wantEx);
    (*m)->Stop();
    auto [inAfter, exAfter] = f.Routes();
    for (const auto& [dst, hop] : c.localRoutes) exAfter.erase(std::string(dst) + " via " + hop);
    // Shows that nothing beyond the host's routes is left. That Stop also keeps the host's own
    // routes is checked by RouteOwnershipTable.
    EXPECT_TRUE(inAfter.empty() && exAfter.empty()) << "routes left after stop";
  }
}

TEST(SubnetManager, NoNamesMeansOneUpdateAndNoTicker) {
  Fixture f;
  auto m = Manager::NewManager(f.Config({.InclusionSubnets = P({"10.0.0.0/8"})})).value();
  m->Start();
  m->StartMonitoring();
  m->WaitForFirstUpdate();
  // Without names the targets cannot change, so the monitor task arms no timer after the first
  // update.
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  // The exact log of one update: deletions before additions, and exclusions before inclusions in
  // each pair. There is no lookup line because there are no names; with names that line is the
  // fifth one Tick waits for. The peer's address appears as an exclusion although the routing
  // lists have none.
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
  // Tick's own ASSERTs return only from Tick, so the wrapper is needed to stop here too. The route
  // count is then polled because it may change after the log lines Tick waits for.
  auto tick = [&](size_t n) {
    ASSERT_NO_FATAL_FAILURE(f.Tick());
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

// The keep time is monotonic: a wall clock set back (at boot, by NTP) after an address was seen
// does not keep it routed for the length of the step.
TEST(SubnetManager, KeepTimeIgnoresTheWallClock) {
  Fixture f;
  f.resolver.Set("app.example", {"10.1.1.1"});
  auto m = Manager::NewManager(f.Config({.InclusionFQDNs = {"app.example"}})).value();
  m->Start();
  m->StartMonitoring();
  m->WaitForFirstUpdate();
  // Done after the address was recorded at time 0. By the wall clock its age at t=240 would be 240
  // - 3600 = -3360 s, and it would stay routed for another hour or so.
  f.clock.StepWall(-std::chrono::hours(1));
  f.resolver.Set("app.example", {"10.2.2.2"});
  // Four periods make 240 s. Three would reach exactly 180 s, at which an address is still kept.
  for (int i = 0; i < 4; i++) {
    ASSERT_NO_FATAL_FAILURE(f.Tick());
  }
  // t=240: 10.1.1.1, last seen at 0, is gone.
  ASSERT_TRUE(testsupport::Eventually([&] { return f.Routes().first.size() == 1; }));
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
  // Without a delay a lookup could finish before the next one starts, and the check that lookups
  // overlap would depend on luck.
  f.resolver.SetSlow(std::chrono::milliseconds(20));
  auto m = Manager::NewManager(f.Config(ri)).value();
  m->Start();
  m->StartMonitoring();
  m->WaitForFirstUpdate();
  EXPECT_LE(f.resolver.MaxRunning(), 20);
  // Shows that lookups do run in parallel. Reaching exactly 20 depends on scheduling, so it is not
  // demanded.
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
  // Makes sure Stop arrives in the middle of a lookup; an earlier Stop could end the monitor task
  // before it had asked for the name.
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
  // Works before StartMonitoring because a pinned route goes straight to the host and waits for no
  // update.
  ASSERT_FALSE(m->AddInclusionSubnet(MustParsePrefix("10.53.0.1/32")));
  EXPECT_EQ(f.Routes().first, (std::set<std::string>{"10.53.0.1/32"}));
  m->Stop();
  bool closed = false;
  // A non-blocking read: WaitForFirstUpdate would block for good here, since no update ever closes
  // the channel.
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
  // Shorter than the 60 s period, so one failed lookup is enough: at t=60 the address is 60 s old
  // and past its 30 s.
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
  // This line shows that the update did choose the address for deletion, so the route that remains
  // is there because of the pin and not because the address was still within its keep time.
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const auto& l : f.log.Lines()) {
      if (l == "inclusionSubnetsToDelete:[10.99.0.1/32]") return true;
    }
    return false;
  }));
  EXPECT_GT(f.resolver.Calls(), before);
  EXPECT_EQ(f.Routes().first, (std::set<std::string>{"10.99.0.1/32"}));
  m->Stop();
  // The pin protects the route from updates, not from Stop.
  EXPECT_TRUE(f.Routes().first.empty());
}

TEST(SubnetManager, FailedRoutesAreLoggedAndCountAsApplied) {
  Fixture f;
  auto m = Manager::NewManager(f.Config({.InclusionSubnets = P({"10.0.0.0/8"})})).value();
  f.host.InjectError(FakeHost::Op::kAddRoute, EPERM, 2);
  m->Start();
  m->StartMonitoring();
  // Returns even though both additions failed: a route error is logged and does not hold back the
  // first-update signal.
  m->WaitForFirstUpdate();
  int errors = 0;
  for (const auto& l : f.log.Lines()) {
    // rfind with position 0 tests for a prefix. The text after it comes from the failing call and
    // is left open.
    if (l.rfind("Add Inclusion Subnet:[10.0.0.0/8] Error:[network add route: ", 0) == 0 ||
        l.rfind("Add Exclusion Subnet:[203.0.113.7/32] Error:[network add route: ", 0) == 0) {
      errors++;
    }
  }
  EXPECT_EQ(errors, 2);
  m->Stop();
}

// Which routes the session owns, and which routes a name's answers may make. Each case gives the
// host's own routes (protocol boot, beside the fixture's default route via 192.0.2.1), the
// routes the session pins, the routing lists and the names' answers; then the routes while the
// session runs (after one more update, when names are configured), and after its stop, which must
// leave exactly the host's. Routes print as "dst dev [via hop] owner", in the table's order.
struct OwnershipCase {
  const char* name;
  RoutingInfo ri;
  std::vector<std::pair<const char*, const char*>> hostRoutes;  // destination, next hop on eth
  // Added after Start and before StartMonitoring, so the first update already knows them when it
  // filters resolved exclusions.
  std::vector<const char*> pinned;
  // A case with answers also gets a second update; one without names has no timer to advance.
  std::map<std::string, std::vector<std::string>> answers;
  // Runs once the first update is applied (before the extra update).
  std::function<void(Fixture&)> meanwhile;
  std::vector<std::string> wantRunning;
  std::vector<std::string> wantAfter;
  // Log lines that must appear exactly once.
  std::vector<std::string> wantLogOnce;
};

std::vector<std::string> OwnedRoutes(Fixture& f) {
  std::vector<std::string> out;
  const auto routes = f.host.Routes(AF_INET).value();
  for (const auto& r : routes) {
    if (r.protocol == RTPROT_KERNEL) continue;  // the interfaces' own networks
    std::string s = r.destination.String() + (r.if_index == f.TunIndex() ? " tun" : " eth");
    // Routes into the tunnel have no next hop, so their text has no "via" part.
    if (!r.next_hop.IsUnspecified()) s += " via " + r.next_hop.String();
    // Ownership is read from the route's protocol number, so two routes with the same destination,
    // hop and interface still differ here.
    s += r.protocol == network::kAgentRouteProtocol ? " agent" : " host";
    out.push_back(s);
  }
  return out;
}

TEST(SubnetManager, RouteOwnershipTable) {
  const std::string hostDefault = "0.0.0.0/0 eth via 192.0.2.1 host";
  const std::string espExclusion = "203.0.113.7/32 eth via 192.0.2.1 agent";
  const std::vector<OwnershipCase> cases = {
      {.name = "EEXIST: a pinned route configured again is added once and removed once",
       .ri = {.InclusionSubnets = P({"10.53.0.1/32"})},
       .pinned = {"10.53.0.1/32"},
       .wantRunning = {hostDefault, "10.53.0.1/32 tun agent", espExclusion},
       .wantAfter = {hostDefault},
       .wantLogOnce = {"Route Already Present:[Destination:[10.53.0.1/32] NextHop:[0.0.0.0] "
                       "Interface:[PlatformInterface:[[LUID:[2]]]] Metric:[0]]"}},
      {.name = "a host route equal to an exclusion stays the host's",
       .ri = {.ExclusionSubnets = P({"10.20.0.0/16"})},
       .hostRoutes = {{"10.20.0.0/16", "192.0.2.99"}},
       .wantRunning = {hostDefault, "10.20.0.0/16 eth via 192.0.2.99 host", espExclusion},
       .wantAfter = {hostDefault, "10.20.0.0/16 eth via 192.0.2.99 host"}},
      {.name = "the full tunnel is two halves of the agent's beside the host's metric-0 default "
               "route; exclusions of /0 and, with the full tunnel, of /1 are refused",
       .ri = {.EnableFullTunnel = true,
              .ExclusionSubnets =
                  P({"0.0.0.0/0", "10.30.0.0/16", "128.9.9.9/1", "0.0.0.0/1", "64.0.0.0/2"})},
       .wantRunning = {hostDefault, "64.0.0.0/2 eth via 192.0.2.1 agent",
                       "10.30.0.0/16 eth via 192.0.2.1 agent", espExclusion, "0.0.0.0/1 tun agent",
                       "128.0.0.0/1 tun agent"},
       .wantAfter = {hostDefault},
       .wantLogOnce = {"Exclusion Subnet:[0.0.0.0/0] Refused: the default route is not routed "
                       "around the tunnel",
                       "Exclusion Subnet:[0.0.0.0/1] Refused: a half of the address space is not "
                       "routed around the full tunnel",
                       "Exclusion Subnet:[128.0.0.0/1] Refused: a half of the address space is "
                       "not routed around the full tunnel",
                       "inclusionSubnetsToAdd:[0.0.0.0/0]"}},
      {.name = "without the full tunnel an exclusion of /1 is an ordinary route",
       .ri = {.ExclusionSubnets = P({"0.0.0.0/1"})},
       .wantRunning = {hostDefault, "0.0.0.0/1 eth via 192.0.2.1 agent", espExclusion},
       .wantAfter = {hostDefault}},
      {.name = "the host deletes, adds back and replaces its default route under the full tunnel",
       .ri = {.EnableFullTunnel = true, .ExclusionSubnets = P({"10.30.0.0/16"})},
       .meanwhile =
           [](Fixture& f) {
             const netaddr::Prefix def = MustParsePrefix("0.0.0.0/0");
             ASSERT_FALSE(f.host.DelRoute({def, MustParseAddr("192.0.2.1"), f.eth, 0}));
             // Succeeds only if the slot is empty after the deletion, which is why the full tunnel
             // is carried as two /1 routes and not as a /0 of the agent's.
             ASSERT_FALSE(f.host.AddRoute({def, MustParseAddr("192.0.2.1"), f.eth, 0}))
                 << "the host's default-route slot is taken";
             f.host.ReplaceRoute({def, MustParseAddr("192.0.2.254"), f.eth, 0});
             // Traffic outside every list still goes into the tunnel.
             EXPECT_EQ(f.host.BestRoute(MustParseAddr("8.8.8.8"))->if_index, f.TunIndex());
             EXPECT_EQ(f.host.BestRoute(MustParseAddr("203.0.113.200"))->if_index, f.TunIndex());
             // The exclusion's /16 is longer than the tunnel's /1, so this traffic stays on eth.
             EXPECT_EQ(f.host.BestRoute(MustParseAddr("10.30.0.1"))->if_index, f.eth);
           },
       .wantRunning = {"10.30.0.0/16 eth via 192.0.2.1 agent", espExclusion, "0.0.0.0/1 tun agent",
                       "128.0.0.0/1 tun agent", "0.0.0.0/0 eth via 192.0.2.254 host"},
       .wantAfter = {"0.0.0.0/0 eth via 192.0.2.254 host"}},
      {.name = "a host route in a half's slot stays the host's; the tunnel's half goes in front",
       .ri = {.EnableFullTunnel = true},
       .hostRoutes = {{"0.0.0.0/1", "192.0.2.99"}},
       .wantRunning = {hostDefault, "0.0.0.0/1 tun agent", "0.0.0.0/1 eth via 192.0.2.99 host",
                       espExclusion, "128.0.0.0/1 tun agent"},
       .wantAfter = {hostDefault, "0.0.0.0/1 eth via 192.0.2.99 host"}},
      {.name = "a link flap: the host's routes that come back are not taken for the session's",
       .ri = {.ExclusionSubnets = P({"10.40.0.0/16"})},
       .meanwhile =
           [](Fixture& f) {
             // Takes away eth's routes, the session's exclusions among them. The host then fills
             // the same slots, and Stop must leave those routes alone although their destination,
             // hop and interface equal what the session had added.
             f.host.FlapLink(f.eth);
             // The host's network configuration puts its routes back.
             for (const char* dst : {"0.0.0.0/0", "10.40.0.0/16", "203.0.113.7/32"}) {
               ASSERT_FALSE(
                   f.host.AddRoute({MustParsePrefix(dst), MustParseAddr("192.0.2.1"), f.eth, 0}));
             }
           },
       .wantRunning = {hostDefault, "10.40.0.0/16 eth via 192.0.2.1 host",
                       "203.0.113.7/32 eth via 192.0.2.1 host"},
       .wantAfter = {hostDefault, "10.40.0.0/16 eth via 192.0.2.1 host",
                     "203.0.113.7/32 eth via 192.0.2.1 host"}},
      {.name = "resolved exclusions inside the tunnel's own routes are dropped",
       .ri = {.ForcedInclusionSubnets = P({"172.20.0.0/16"}),
              .ExclusionFQDNs = {"evil.example", "other.example", "fine.example"}},
       .pinned = {"10.53.0.53/32", "10.99.0.1/32"},
       .answers = {{"evil.example", {"10.53.0.53", "10.99.0.1", "8.8.4.4"}},
                   {"other.example", {"172.20.1.1", "198.51.100.9", "203.0.113.7", "192.0.2.1"}},
                   {"fine.example", {"9.9.9.9"}}},
       .wantRunning = {hostDefault, "10.53.0.53/32 tun agent", "10.99.0.1/32 tun agent",
                       "8.8.4.4/32 eth via 192.0.2.1 agent", "9.9.9.9/32 eth via 192.0.2.1 agent",
                       espExclusion, "172.20.0.0/16 tun agent"},
       .wantAfter = {hostDefault},
       .wantLogOnce = {"Exclusion FQDN:[evil.example] Address:[10.53.0.53] Dropped: inside "
                       "pinned route [10.53.0.53/32]",
                       "Exclusion FQDN:[other.example] Address:[172.20.1.1] Dropped: inside "
                       "forced inclusion [172.20.0.0/16]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [dst, hop] : c.hostRoutes) {
      ASSERT_FALSE(f.host.AddRoute({MustParsePrefix(dst), MustParseAddr(hop), f.eth, 0}));
    }
    for (const auto& [n, a] : c.answers) f.resolver.Set(n, a);
    // The default route's slot is the host's alone, whatever the session does.
    std::atomic<int> agentDefaults{0};
    // Watches changes from before the manager exists, so an agent route that sits in the /0 slot
    // for a moment is counted even if it is gone when the table is read.
    auto watch = f.host.WatchRoutes([&](network::MonitorEventType, const network::HostRoute& r) {
      if (r.destination.Bits() == 0 && r.protocol == network::kAgentRouteProtocol) agentDefaults++;
    });
    ASSERT_TRUE(watch.has_value());
    auto m = Manager::NewManager(f.Config(c.ri));
    ASSERT_TRUE(m.has_value()) << m.error().text();
    (*m)->Start();
    for (const char* p : c.pinned) {
      EXPECT_FALSE((*m)->AddInclusionSubnet(MustParsePrefix(p)));
    }
    (*m)->StartMonitoring();
    (*m)->WaitForFirstUpdate();
    // The cases that set this have no names, so no periodic update runs while the host's routes
    // are being changed.
    if (c.meanwhile) c.meanwhile(f);
    // With the same answers the extra update changes no route, so the routes can be read
    // while it finishes.
    if (!c.answers.empty()) {
      ASSERT_NO_FATAL_FAILURE(f.Tick());
    }
    EXPECT_EQ(OwnedRoutes(f), c.wantRunning);
    (*m)->Stop();
    EXPECT_EQ(OwnedRoutes(f), c.wantAfter);
    // Read after Stop, so it covers the whole session including the removal of its routes.
    EXPECT_EQ(agentDefaults.load(), 0) << "a route of the agent's in the default route's slot";
    const auto lines = f.log.Lines();
    for (const auto& want : c.wantLogOnce) {
      // Compares whole lines. A count of 1 also proves the once-per-name rule: evil.example has
      // two addresses inside pinned routes and is looked up in two updates, yet it yields one
      // line, for 10.53.0.53.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
    }
  }
}

TEST(SubnetManager, NewManagerErrors) {
  Fixture f;
  // Set after the fixture is built, so the failure hits the manager's own reading of the routes.
  f.host.InjectError(FakeHost::Op::kRoutes, EIO, 5);
  auto m = Manager::NewManager(f.Config({}));
  // Must be fatal: reading error() from a result that holds a value is undefined.
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text().rfind("get routes: ", 0), 0u) << m.error().text();
}

TEST(SubnetManager, ResolvedDomainsText) {
  // The lists are matched to the names by position. Addresses are printed in sorted order whatever
  // the resolver's order, and a name without addresses still gets a line, with empty brackets.
  EXPECT_EQ(resolvedDomainsStr({"a.example", "b.example"},
                               {{MustParseAddr("10.0.0.2"), MustParseAddr("10.0.0.1")}, {}}),
            "a.example:[10.0.0.1 10.0.0.2]\nb.example:[]\n");
}

}  // namespace
}  // namespace tunnel::subnets
