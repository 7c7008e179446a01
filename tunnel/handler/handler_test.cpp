/*
 * Runs the tunnel handler through whole connection attempts on a fake host and clock, and checks
 * its states, log lines, routes and the order in which it lets things go. Fixture builds the
 * options and config whose callbacks feed the handler; events come back through the config's event
 * handler, while the fakes write to one shared Journal. A test starts the handler, waits for an
 * event by its number, brings the heartbeat up by hand or injects a fault, then compares the
 * records. The callbacks hold references to the fixture, so it has to be declared before the
 * handler and outlive it. The environment switches of the data path and the state texts are tested
 * separately, without a handler.
 */
#include "tunnel/handler/handler.h"
#include "pkg/rt/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "tunnel/heartbeat/client.h"

#include "tests/support/eventually.h"
#include "tunnel/common/hex.h"
#include "tunnel/common/recording_logger.h"
#include "tunnel/common/sock/sock.h"
#include "tunnel/keys.h"
#include "tunnel/network/fake_host.h"
#include "tunnel/network/fakes.h"

namespace tunnel {
namespace {

using testing::Contains;

using netaddr::MustParseAddr;
using netaddr::MustParseAddrPort;
using netaddr::MustParsePrefix;
using namespace std::chrono_literals;

// What the session acquired and released, in order.
class Journal {
 public:
  // Entries come from the handler's threads as well as the test's, so their order here is the
  // order in which the lock was taken.
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(s));
  }
  // Returns a copy, so a test can index and compare it while the session may still be adding
  // entries.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lets a test drop the entries of the setup, so that what remains shows the release alone.
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A stoppable wait: blocks until released with a result.
class Latch {
 public:
  // The predicate covers a release that came before the wait: the call then returns at once. The
  // result is kept, so a second waiter gets the same one. Without a release it blocks for good.
  rt::Error Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return err_;
  }
  void Release(rt::Error err = {}) {
    std::lock_guard lk(mu_);
    // The first release wins. A heartbeat ended with a time-out and stopped afterwards still
    // reports the time-out, because the empty error from Stop is dropped here.
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  rt::Error err_;
};

// An ESP session without packets. The outcome of Start is fixed at construction, and Wait blocks
// until Stop, so this session does not end of its own accord.
class FakeESP final : public esp::SessionController {
 public:
  FakeESP(Journal& j, rt::Error startErr) : j_(j), startErr_(std::move(startErr)) {}
  rt::Error Start() override {
    // An error tests true when it is set. A failed start gets its own text, so the fault cases can
    // show that no "esp stop" follows it.
    j_.Add(startErr_ ? "esp start failed" : "esp start");
    return startErr_;
  }
  rt::Error Stop() override {
    j_.Add("esp stop");
    // Frees whoever is blocked in Wait; without it a handler waiting for the session's end would
    // hang after the stop.
    done_.Release();
    return {};
  }
  rt::Error UpdateSAParams(const esp::CombinedSAParamsConfig&) override { return {}; }
  rt::Error Wait() override { return done_.Wait(); }

 private:
  Journal& j_;
  rt::Error startErr_;
  Latch done_;
};

// A heartbeat that the test plays by hand: Up reports the tunnel as up, End finishes the session
// with a chosen error, and Stop finishes it without one.
class FakeHeartbeat final : public HeartbeatSession {
 public:
  FakeHeartbeat(Journal& j, rt::Error startErr) : j_(j), startErr_(std::move(startErr)) {}
  rt::Error Start() override {
    j_.Add(startErr_ ? "hb start failed" : "hb start");
    return startErr_;
  }
  rt::Error Stop() override {
    j_.Add("hb stop");
    done_.Release();
    return {};
  }
  rt::Error Wait() override { return done_.Wait(); }
  rt::Chan<rt::SysTime> TunnelUpEvent() const override { return up_; }

  void Up(rt::SysTime t) { up_.Send(t); }
  // Makes Wait return this error, as if the session had failed by itself. It writes nothing to the
  // journal, unlike Stop.
  void End(rt::Error err) { done_.Release(std::move(err)); }

 private:
  Journal& j_;
  rt::Error startErr_;
  Latch done_;
  rt::Chan<rt::SysTime> up_{0};
};

// An adapter on the fake host that records its close; reads wait for the close.
class RecordingTun final : public network::PlatformTunnelInterface {
 public:
  RecordingTun(Journal& j, network::FakeHost& host, int index)
      : j_(j), host_(host), index_(index) {}
  rt::Error Close() override {
    // The exchange lets just the first close through, so a repeated close neither adds a second
    // "tun close" nor removes the link twice.
    if (!closed_.exchange(true)) {
      j_.Add("tun close");
      host_.RemoveLink(index_);
      // Comes last, so a reader that wakes finds the link already gone from the host.
      gone_.Release();
    }
    return {};
  }
  rt::Result<size_t> Read(std::span<uint8_t>) override {
    gone_.Wait();
    return tl::unexpected(network::ErrClosed());
  }
  // Reports the whole packet as written and drops it.
  rt::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }

 private:
  Journal& j_;
  network::FakeHost& host_;
  int index_;
  std::atomic<bool> closed_{false};
  Latch gone_;
};

// The handler owns one of these, but the settings live in the fixture's DNS fake, so a test can
// still look at them after the handler has destroyed its own object.
class ForwardingDNS final : public network::platformDNSHandler {
 public:
  ForwardingDNS(network::FakeDNSHandler& d, Journal& j) : d_(d), j_(j) {}
  rt::Error SetDNSConfig(const network::DNSConfig& c, const network::Interface& i) override {
    // The call comes before the entry because the entry tells its outcome. A failed set is
    // expected to be followed by "dns unset", so the handler has to undo it even then.
    rt::Error err = d_.SetDNSConfig(c, i);
    j_.Add(err ? "dns set failed" : "dns set");
    return err;
  }
  rt::Error UnsetDNSConfig(const network::Interface& i) override {
    j_.Add("dns unset");
    return d_.UnsetDNSConfig(i);
  }

 private:
  network::FakeDNSHandler& d_;
  Journal& j_;
};

// Answers both getter interfaces from plain fields. The answers and errors are not locked, so a
// test sets them before it starts the handler.
class Getters final : public PAGInfoGetter, public ProfileGetter {
 public:
  rt::Result<InitialPAGInfo> GetPAGInfo(const rt::Context&, discovery::CombinedInfo) override {
    if (pagErr) return tl::unexpected(pagErr);
    return pag;
  }
  rt::Result<Profile> GetProfile(const rt::Context&, discovery::CombinedInfo, SeedData local,
                                 bool reachable, bool direct) override {
    // Recorded before the error check, so the flags are known even when the profile is refused.
    lastReachable = reachable;
    lastDirect = direct;
    if (profileErr) return tl::unexpected(profileErr);
    // Works on a copy, since the stored profile serves every attempt. The caller's own seed ID and
    // public seed are put in; the hash and the SPI values stay those of the fixture.
    Profile p = profile;
    p.SeedInfo.LocalSeed.ID = local.ID;
    p.SeedInfo.LocalSeed.PublicSeedHex = local.PublicSeedHex;
    return p;
  }

  InitialPAGInfo pag;
  Profile profile;
  rt::Error pagErr, profileErr;
  // Both start as true, so a test that finds them false knows that GetProfile was called with
  // false. Atomic because the handler's thread writes them and the test reads them.
  std::atomic<bool> lastReachable{true}, lastDirect{true};
};

// The callbacks read the fault fields when they are called, not when Options is. A test can
// therefore set an error after taking the options, as long as the step that reads it has not run
// yet.
struct Fixture {
  network::FakeHost host;
  int eth = 0;
  rt::FakeClock clock;
  Journal journal;
  std::shared_ptr<common::RecordingLogger> log = std::make_shared<common::RecordingLogger>();
  std::shared_ptr<Getters> getters = std::make_shared<Getters>();
  network::FakeDNSHandler dns;

  std::mutex mu;
  std::vector<Event> events;
  std::condition_variable eventsCv;
  // The newest heartbeat, null until the handler has asked for one. The pointer stays valid after
  // the handler drops its session, because hbs shares ownership of each fake for the life of the
  // fixture.
  std::atomic<FakeHeartbeat*> hb{nullptr};
  std::vector<std::shared_ptr<FakeHeartbeat>> hbs;

  // An empty error lets its step succeed.
  rt::Error discErr, tunErr, espNewErr, espStartErr, hbStartErr;
  std::function<void()> onTunOpen;  // a fault injected once the adapter exists
  // Declared last and so destroyed first: its callback writes to the journal, which must still
  // exist while the watch does.
  std::unique_ptr<network::Watch> routeWatch;

  Fixture() {
    eth = host.AddLink("eth0");
    // An error converts to true, so EXPECT_FALSE on a returned error means that the call
    // succeeded. The whole document uses this form.
    EXPECT_FALSE(host.AddAddr(eth, MustParsePrefix("192.0.2.10/24")));
    EXPECT_FALSE(host.AddRoute({MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.0.2.1"), eth, 0}));
    routeWatch = std::move(
        *host.WatchRoutes([this](network::MonitorEventType t, const network::HostRoute& r) {
          if (t == network::MonitorEventType::MonitorEventDelete && r.destination.Bits() == 32) {
            journal.Add("route del " + r.destination.String());
          }
        }));

    // A generated key pair rather than filler bytes, because one test builds a real ESP session
    // from this profile. Just the public half is used.
    auto peer = newKeyPair(*SystemKeyReader()).value();
    PAGInfo pi;
    pi.DeviceUID = "pag-1";
    pi.DisplayName = "Gateway One";
    pi.IPv4AddrPort.PrivateAddrPort = MustParseAddrPort("203.0.113.7:4500");
    pi.IPv4AddrPort.PublicAddrPort = MustParseAddrPort("203.0.113.7:4500");
    pi.HBAddrPort = MustParseAddrPort("10.200.0.1:40000");
    pi.TryMeURL = "https://intranet.example/";
    // The same gateway goes into both answers, the first lookup here and the profile below, so the
    // two agree on its address.
    getters->pag.PAGInfo = pi;
    getters->pag.RUPagURL = "http://203.0.113.7:8080/ru";
    Profile& p = getters->profile;
    p.PAGInfo = pi;
    p.CreateTunnel = true;
    p.LocalInfo.DeviceUID = "dev-1";
    p.LocalInfo.TunnelIntfInfo = {"zelt0", MustParsePrefix("10.200.0.2/24"), 1400};
    p.SeedInfo.PeerSeed.ID = "peer-seed";
    p.SeedInfo.PeerSeed.PublicSeedHex = common::Hex(peer.public_);
    p.SeedInfo.PeerSeed.Hash = common::SecretBytes(32, 0x22);
    p.SeedInfo.LocalSeed.Hash = common::SecretBytes(32, 0x11);
    p.SeedInfo.LocalSeed.SPIBase = 1;
    p.SeedInfo.LocalSeed.SPIBufferSize = 16;
    p.RoutingInfo.RoutesInfo.InclusionSubnets = {MustParsePrefix("10.50.0.0/16")};
    // Server and domain are doubled on purpose: the first test checks that the handler removes the
    // repeats.
    p.RoutingInfo.DNSInfo.DNSServers = {MustParseAddr("10.50.0.53"), MustParseAddr("10.50.0.53")};
    p.RoutingInfo.DNSInfo.SearchDomains = {"corp.example", "corp.example"};
  }

  // Gives a complete set of replacements. A test that needs other behaviour overwrites single
  // entries afterwards and keeps the rest.
  HandlerOptions Options() {
    HandlerOptions o;
    o.Clock = &clock;
    o.Host = &host;
    o.NewDNSHandler = [this] { return std::make_unique<ForwardingDNS>(dns, journal); };
    o.Discover = [this](const rt::Context&) -> rt::Result<discovery::CombinedInfo> {
      // Checked on each call, so a set error makes the retries fail too and not just the first
      // attempt.
      if (discErr) return tl::unexpected(discErr);
      discovery::CombinedInfo c;
      c.InfoV4.PrivateAddrPort = MustParseAddrPort("192.0.2.10:4500");
      c.InfoV4.PublicAddrPort = MustParseAddrPort("198.51.100.10:4500");
      c.InfoV4.Interface.Name = "eth0";
      c.InfoV4.Interface.MTU = 1500;
      c.InfoV4.Gateway.Addr = MustParseAddr("192.0.2.1");
      c.InfoV4.Gateway.Interface = network::Interface::FromIndex(eth);
      return c;
    };
    // The check fails in all tests, yet the expected states go on to fetch the profile: an
    // unreachable gateway is passed on as a flag and does not end the attempt.
    o.CheckReachability = [](const rt::Context&,
                             const std::string&) -> rt::Result<pagReachabilityInfo> {
      return tl::unexpected(rt::Errorf("timed out"));
    };
    // Blocks until its context ends, so the attempt gets on only if the handler runs this beside
    // the profile request and cancels it afterwards.
    o.SendDummyPackets = [](const rt::Context& ctx, const discovery::CombinedInfo&,
                            const PAGInfo&) { ctx.Wait(); };
    o.NewTunnelInterface =
        [this](std::string_view name, const netaddr::Prefix& addr,
               int64_t mtu) -> rt::Result<std::unique_ptr<network::TunnelInterface>> {
      // Returns before anything is added to the host or the journal, which is why the "adapter"
      // case expects no entries at all.
      if (tunErr) return tl::unexpected(tunErr);
      int idx = host.AddLink(std::string(name), true, static_cast<uint32_t>(mtu));
      EXPECT_FALSE(host.AddAddr(idx, addr));
      journal.Add("tun open");
      // Runs after the link, its address and the "tun open" entry, so an injected host fault
      // cannot hit the adapter's own setup. It strikes the first matching host call that follows.
      if (onTunOpen) onTunOpen();
      return std::make_unique<network::TunnelInterface>(
          network::Interface::FromIndex(idx), addr, mtu,
          std::make_unique<RecordingTun>(journal, host, idx));
    };
    o.NewESPSession = [this](const netaddr::AddrPort&, const netaddr::AddrPort&,
                             network::TunnelInterface&, const esp::CombinedSAParamsConfig&,
                             std::shared_ptr<common::Logger> l, bool,
                             bool) -> rt::Result<std::unique_ptr<esp::Session>> {
      // Fails before a fake exists, so the journal shows the adapter opened and closed with no ESP
      // entry between.
      if (espNewErr) return tl::unexpected(espNewErr);
      return std::make_unique<esp::Session>(std::make_unique<FakeESP>(journal, espStartErr), l);
    };
    o.NewHeartbeat = [this](HeartbeatParams) -> std::unique_ptr<HeartbeatSession> {
      auto h = std::make_shared<FakeHeartbeat>(journal, hbStartErr);
      {
        // The same lock guards the events, since both lists are filled by the handler's threads.
        std::lock_guard lk(mu);
        hbs.push_back(h);
      }
      hb = h.get();
      // The handler owns a forwarding shell; the fixture keeps the fake for the test.
      struct Shell final : HeartbeatSession {
        std::shared_ptr<FakeHeartbeat> f;
        rt::Error Start() override { return f->Start(); }
        rt::Error Stop() override { return f->Stop(); }
        rt::Error Wait() override { return f->Wait(); }
        rt::Chan<rt::SysTime> TunnelUpEvent() const override { return f->TunnelUpEvent(); }
      };
      auto s = std::make_unique<Shell>();
      s->f = h;
      return s;
    };
    return o;
  }

  HandlerConfig Config() {
    HandlerConfig c;
    c.Logger = log;
    c.EnterpriseName = "Example Corp";
    c.PAGInfoGetter = getters;
    c.ProfileGetter = getters;
    // Called on the handler's side. It stores a copy of the event under the lock and wakes
    // WaitEvent.
    c.EventHandler = [this](const Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      eventsCv.notify_all();
    };
    return c;
  }

  // The states in order of arrival, as a snapshot: more events may come in once the lock is
  // released.
  std::vector<State> States() {
    std::lock_guard lk(mu);
    std::vector<State> out;
    for (const auto& e : events) out.push_back(e.State);
    return out;
  }
  // Waits for the n-th event (1-based) and returns it.
  Event WaitEvent(size_t n) {
    std::unique_lock lk(mu);
    // The limit is real time, not the fake clock's. The count runs from the start of the fixture,
    // so later events do not change which one is the n-th.
    EXPECT_TRUE(eventsCv.wait_for(lk, 10s, [&] { return events.size() >= n; }))
        << "only " << events.size() << " events";
    // When the wait has failed, an empty event is returned instead of reading past the end; the
    // test goes on and is already marked as failed.
    return events.size() >= n ? events[n - 1] : Event{};
  }
  void TunnelUp() {
    // Event eight can be seen before the pointer is stored, so this waits for it. ASSERT leaves
    // just this function on failure, not the calling test.
    ASSERT_TRUE(testsupport::Eventually([&] { return hb.load() != nullptr; }));
    hb.load()->Up(clock.Now());
  }
  // The first session comes up and ends with a heartbeat time-out: its Failed event.
  Event FirstSessionTimesOut() {
    // Valid for the first session of a fresh fixture, as the numbers are absolute: 8 is
    // TunnelHBSessionInitiated, 9 is TunnelActive and 10 is Failed.
    WaitEvent(8);
    TunnelUp();
    WaitEvent(9);
    // The sentinel is wrapped with %w, so the handler has to look through the added text to
    // recognise a time-out and count it.
    hb.load()->End(rt::Errorf("read: %w", heartbeat::errHeartbeatTimedout()));
    return WaitEvent(10);
  }
  // Non-default routes that the session added.
  std::set<std::string> SessionRoutes() {
    std::set<std::string> out;
    // An injected listing failure may still be pending: read past it.
    auto got = host.Routes(AF_INET);
    // Each call uses up one pending failure. At most 20 are injected, so 100 tries get past them;
    // value() would throw if all had failed.
    for (int i = 0; !got && i < 100; i++) got = host.Routes(AF_INET);
    const auto routes = got.value();
    for (const auto& r : routes) {
      std::string d = r.destination.String();
      if (d != "0.0.0.0/0" && d != "192.0.2.0/24" && d != "10.200.0.0/24") out.insert(d);
    }
    return out;
  }
};

// The position in this list gives the event numbers used by the tests: the eighth is the heartbeat
// session's start, the ninth the active tunnel. A new state in between shifts them all.
const std::vector<State> kUpToActive = {State::Initialised,
                                        State::DiscoveryInProgress,
                                        State::FetchingPAGInfo,
                                        State::CheckingPAGReachability,
                                        State::FetchingConnectionProfile,
                                        State::TunnelInterfaceCreationInitiated,
                                        State::TunnelSessionCreationInitiated,
                                        State::TunnelHBSessionInitiated,
                                        State::TunnelActive};

TEST(TunnelHandler, SessionComesUpCarriesEventsAndLeavesNothingOnStop) {
  Fixture f;
  auto h = NewHandler(f.Config(), f.Options());
  ASSERT_FALSE(h->Start());
  f.WaitEvent(8);  // TunnelHBSessionInitiated
  f.TunnelUp();
  Event active = f.WaitEvent(9);
  // Compares the whole list, so an extra or repeated event fails the test as well as a missing
  // one.
  EXPECT_EQ(f.States(), kUpToActive);
  EXPECT_EQ(active.PAGDetails.DeviceUID, "pag-1");
  EXPECT_EQ(active.PAGDetails.ESPAddressPort.String(), "203.0.113.7:4500");
  EXPECT_EQ(active.LocalWANDetails.PublicAddrPort.String(), "198.51.100.10:4500");
  EXPECT_EQ(active.LocalWANDetails.InterfaceName, "eth0");
  EXPECT_EQ(active.SessionDetails.TunnelIP.String(), "10.200.0.2");
  // TunnelUp sent the fake clock's time and nothing has advanced it since, so the two are equal.
  EXPECT_EQ(active.SessionDetails.TunnelUpTime, f.clock.Now());
  EXPECT_FALSE(f.getters->lastReachable);
  EXPECT_FALSE(f.getters->lastDirect);

  // The heartbeat and DNS host routes, the subnet and the gateway's exclusion are in place; the
  // repeated DNS server and search domain are applied once.
  EXPECT_EQ(f.SessionRoutes(), (std::set<std::string>{"10.200.0.1/32", "10.50.0.53/32",
                                                      "10.50.0.0/16", "203.0.113.7/32"}));
  // The adapter was added after eth0 and is taken as the last link in the host's list.
  auto applied = f.dns.Current(f.host.Links().value().back().index);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->servers, (std::vector<std::string>{"10.50.0.53"}));
  EXPECT_EQ(applied->domains, (std::vector<std::string>{"corp.example"}));

  f.journal.Clear();
  // This context has no deadline, so Stop returns once the session is released and the journal can
  // be read as complete.
  ASSERT_FALSE(h->Stop(rt::Context::Background()));
  EXPECT_THAT(f.log->Lines(), Contains(" ----------- Tunnel Stopped. ----------- \n \n "));
  // Released in reverse: DNS, heartbeat, routes (subnet manager), ESP session, adapter.
  auto j = f.journal.Lines();
  // Guards the indexes below. The deletions of host routes lie in the middle and their number is
  // left open, so only the first two and the last two entries are compared.
  ASSERT_GE(j.size(), 4u);
  EXPECT_EQ(j.front(), "dns unset");
  EXPECT_EQ(j[1], "hb stop");
  EXPECT_EQ(j[j.size() - 2], "esp stop");
  EXPECT_EQ(j.back(), "tun close");
  EXPECT_TRUE(f.SessionRoutes().empty());
  EXPECT_EQ(f.dns.Count(), 0u);
  EXPECT_EQ(f.States().back(), State::TunnelActive) << "no Failed after a stop";
}

struct FaultCase {
  const char* name;
  std::function<void(Fixture&)> inject;
  // True when the fault lies behind the heartbeat: DNS is set after the tunnel is reported up, so
  // without that report the case would never reach its failure.
  bool needsUp;
  std::string error;                  // the "Setup Error:[...]" text
  std::vector<std::string> released;  // the journal after the fault, route deletions left out
};

TEST(TunnelHandler, EachFailingStepReleasesWhatCameBeforeInReverse) {
  const rt::Error boom = rt::Errorf("boom");
  // Ordered as the steps of an attempt. The later a step fails, the more the expected journal
  // holds, and the releases mirror the acquisitions before them.
  const std::vector<FaultCase> cases = {
      {"discovery", [&](Fixture& f) { f.discErr = boom; }, false, "discover: discover: boom", {}},
      {"gateway information",
       [&](Fixture& f) { f.getters->pagErr = boom; },
       false,
       "get pag info: get pag info: boom",
       {}},
      {"profile",
       [&](Fixture& f) { f.getters->profileErr = boom; },
       false,
       "sendDummyPacketsAndGetProfile: get profile: get profile: boom",
       {}},
      {"adapter",
       [&](Fixture& f) { f.tunErr = boom; },
       false,
       "create and run session: new tun interface: new tun interface: boom",
       {}},
      {"new esp session",
       [&](Fixture& f) { f.espNewErr = boom; },
       false,
       "create and run session: createAndStart esp session: new ESP session: boom",
       {"tun open", "tun close"}},
      {"esp start",
       [&](Fixture& f) { f.espStartErr = boom; },
       false,
       "create and run session: createAndStart esp session: esp session start: boom",
       {"tun open", "esp start failed", "tun close"}},
      {"subnet manager",
       [&](Fixture& f) {
         // Up to 20 route listings in a row fail, so a caller that tries again a few times still
         // ends with the error. Failures left over are used up in SessionRoutes.
         f.onTunOpen = [&f] { f.host.InjectError(network::FakeHost::Op::kRoutes, EIO, 20); };
       },
       false,
       "create and run session: new subnets manager: new subnet manager: get routes: ",
       {"tun open", "esp start", "esp stop", "tun close"}},
      {"heartbeat route",
       [&](Fixture& f) {
         // Just one addition fails, so this relies on the heartbeat route being the first one
         // added after the adapter opens. A route added earlier would take the fault instead.
         f.onTunOpen = [&f] { f.host.InjectError(network::FakeHost::Op::kAddRoute, EPERM, 1); };
       },
       false,
       "create and run session: heartbeat route add: add HB route: network add route: ",
       {"tun open", "esp start", "esp stop", "tun close"}},
      {"heartbeat start",
       [&](Fixture& f) { f.hbStartErr = boom; },
       false,
       "create and run session: createAndStart heartbeat session: heartbeat session start: boom",
       {"tun open", "esp start", "hb start failed", "esp stop", "tun close"}},
      {"dns",
       [&](Fixture& f) { f.dns.FailNextSet(boom); },
       true,
       "create and run session: set dns config: network update dns config: ",
       {"tun open", "esp start", "hb start", "dns set failed", "dns unset", "hb stop", "esp stop",
        "tun close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Must come before Start, because the attempt runs on the handler's thread and could pass the
    // step before the fault is set.
    c.inject(f);
    auto h = NewHandler(f.Config(), f.Options());
    ASSERT_FALSE(h->Start());
    if (c.needsUp) {
      f.WaitEvent(8);
      f.TunnelUp();
    }
    // Looks at the last state because the number of events before Failed differs by case. Failed
    // stays last: the retry waits for the fake clock, which stands still here.
    ASSERT_TRUE(testsupport::Eventually([&] {
      auto s = f.States();
      return !s.empty() && s.back() == State::Failed;
    }));
    // The whole text where the case gives it whole, else its beginning (the cause's own text).
    EXPECT_TRUE(f.log->HasPrefix("Setup Error:[" + c.error)) << c.error;
    std::vector<std::string> j;
    for (const auto& l : f.journal.Lines()) {
      // Route deletions are left out since they depend on how far the case got; the rest has to
      // match entry for entry.
      if (l.rfind("route del", 0) != 0) j.push_back(l);
    }
    EXPECT_EQ(j, c.released);
    EXPECT_TRUE(f.SessionRoutes().empty());
    EXPECT_EQ(f.dns.Count(), 0u);
    // Returns the Failed event at once, as it is the last one. The gateway and local address of
    // the ended attempt must no longer be in it.
    Event failed = f.WaitEvent(f.States().size());
    EXPECT_TRUE(failed.PAGDetails.DeviceUID.empty());
    EXPECT_FALSE(failed.LocalWANDetails.PrivateAddrPort.IsValid());
    ASSERT_FALSE(h->Stop(rt::Context::Background()));
  }
}

TEST(TunnelHandler, NoTunnelWantedWaitsForAGatewayChange) {
  Fixture f;
  f.getters->profile.CreateTunnel = false;
  auto h = NewHandler(f.Config(), f.Options());
  ASSERT_FALSE(h->Start());
  f.WaitEvent(6);
  // The log line may be written after the event is sent, so it is polled for rather than read
  // once.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return testing::Value(f.log->Lines(), Contains("Already in Enterprise Network.")); }));
  EXPECT_EQ(f.States(), (std::vector<State>{State::Initialised, State::DiscoveryInProgress,
                                            State::FetchingPAGInfo, State::CheckingPAGReachability,
                                            State::FetchingConnectionProfile,
                                            State::AlreadyInEnterpriseNetwork}));
  EXPECT_TRUE(f.journal.Lines().empty()) << "no adapter, no session";
  // With no timer pending, advancing the clock could not start another attempt; the route change
  // below is what does.
  EXPECT_EQ(f.clock.PendingTimers(), 0u) << "no retry without a gateway change";

  // The default gateway changes: a new attempt at once, without the retry spacing.
  ASSERT_FALSE(
      f.host.DelRoute({MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.0.2.1"), f.eth, 0}));
  ASSERT_FALSE(
      f.host.AddRoute({MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.0.2.254"), f.eth, 0}));
  f.WaitEvent(7);
  // Only the seventh state is looked at, since the new attempt runs on by itself and may already
  // have added more.
  EXPECT_EQ(f.States()[6], State::DiscoveryInProgress);
  ASSERT_FALSE(h->Stop(rt::Context::Background()));
}

TEST(TunnelHandler, RetrySpacingCountsFromTheLastAttemptsStart) {
  Fixture f;
  f.discErr = rt::Errorf("no route");
  auto h = NewHandler(f.Config(), f.Options());
  ASSERT_FALSE(h->Start());
  f.WaitEvent(3);  // Initialised, DiscoveryInProgress, Failed
  // The timer has to exist before the clock moves: time advanced earlier would not count for it,
  // and it would fire later than the steps below expect.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  // The attempt took no time on the fake clock: the next one is 10 s after it began.
  f.clock.Advance(9s);
  // The retry's timer has not fired (a timer fires inside Advance, on this thread).
  EXPECT_EQ(f.clock.PendingTimers(), 1u);
  EXPECT_EQ(f.States().size(), 3u);
  // 9 s and 1 s make exactly 10 s, so the timer fires at its due time and not just after it.
  f.clock.Advance(1s);
  f.WaitEvent(4);
  EXPECT_EQ(f.States()[3], State::DiscoveryInProgress);
  ASSERT_FALSE(h->Stop(rt::Context::Background()));
}

TEST(TunnelHandler, HeartbeatTimeoutEndsTheSessionAndIsCounted) {
  Fixture f;
  auto cfg = f.Config();
  cfg.HBFailureWindowThreshold = 1;  // one time-out makes the network unstable
  auto h = NewHandler(cfg, f.Options());
  ASSERT_FALSE(h->Start());
  Event failed = f.FirstSessionTimesOut();
  EXPECT_EQ(failed.State, State::Failed);
  EXPECT_TRUE(failed.NetworkStabilityInfo.Unstable);
  EXPECT_THAT(
      f.log->Lines(),
      Contains("Setup Error:[create and run session: hb session wait: read: heartbeat timedout]"));
  EXPECT_TRUE(f.SessionRoutes().empty());
  EXPECT_EQ(f.dns.Count(), 0u);
  ASSERT_FALSE(h->Stop(rt::Context::Background()));
}

TEST(TunnelHandler, StopBoundedByItsContext) {
  Fixture f;
  // A getter that ignores cancellation holds the attempt, and with it the run loop.
  Latch hold;
  struct Stuck final : PAGInfoGetter {
    // Points at the latch on the test's stack, which is declared before the handler and so
    // outlives it.
    Latch* l;
    rt::Result<InitialPAGInfo> GetPAGInfo(const rt::Context&, discovery::CombinedInfo) override {
      l->Wait();
      return tl::unexpected(rt::Errorf("late"));
    }
  };
  auto stuck = std::make_shared<Stuck>();
  stuck->l = &hold;
  auto cfg = f.Config();
  cfg.PAGInfoGetter = stuck;
  auto h = NewHandler(cfg, f.Options());
  ASSERT_FALSE(h->Start());
  f.WaitEvent(3);  // FetchingPAGInfo
  // The 50 ms pass in real time. The attempt is still held then, so Stop gives up with the
  // context's error while the run loop lives on.
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 50ms);
  EXPECT_EQ(h->Stop(ctx).text(), "context deadline exceeded");
  cancel();
  // Has to come before the reset: destroying the handler joins the run loop, which would wait for
  // the held getter forever.
  hold.Release();
  h.reset();  // joins the run loop once the attempt returns
  // Read after the join, so no later event can arrive. The getter's "late" error must not show up
  // as a Failed state.
  EXPECT_EQ(f.States().back(), State::FetchingPAGInfo) << "no Failed after a stop";
}

// The switches that are off, by their names in ZELT_TUNNEL_FASTPATH_OFF.
std::string Off(const DataPathOptions& o) {
  std::string s;
  auto add = [&](bool on, const char* name) {
    // The conditional is the whole right-hand side: the first name goes in bare, later ones with a
    // space before them. The order is that of the calls below, so "pipeline,tun-offload," reads
    // "tun-offload pipeline".
    if (!on) s += s.empty() ? name : std::string(" ") + name;
  };
  add(o.TunOffloads, "tun-offload");
  add(o.Session.UdpGso, "udp-gso");
  add(o.Session.UdpGro, "udp-gro");
  add(o.Session.Batching, "batching");
  add(o.Session.Pipeline, "pipeline");
  return s;
}

TEST(DataPathFromEnv, SwitchesOffWhatTheListNames) {
  const char* kAll = "tun-offload udp-gso udp-gro batching pipeline";
  // The cases fix the format: names are split at commas alone, empty items are skipped and repeats
  // change nothing. So ",,udp-gro,," switches off one thing and "udp-gso;udp-gro" is a single
  // unknown word.
  struct Case {
    const char* env;  // nullptr: unset
    std::string off;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"all", kAll},
      {"tun-offload", "tun-offload"},
      {"udp-gso", "udp-gso"},
      {"udp-gro", "udp-gro"},
      {"batching", "batching"},
      {"pipeline", "pipeline"},
      {"udp-gso,pipeline", "udp-gso pipeline"},
      {"pipeline,tun-offload,", "tun-offload pipeline"},
      {",,udp-gro,,", "udp-gro"},
      {"batching,batching", "batching"},
      {"bogus,all", kAll},
      // Unknown words, and words that are not exactly a switch's name, are ignored.
      {"bogus", ""},
      {"ALL", ""},
      {" all", ""},
      {"tun-offload ", ""},
      {"udp", ""},
      {"udp-gso;udp-gro", ""},
  };
  const char* saved = std::getenv("ZELT_TUNNEL_FASTPATH_OFF");
  // Copies the value now, because setenv may change or free the text that saved points to.
  // Afterwards saved is used just to tell whether the variable was set.
  const std::string keep = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? std::string("\"") + c.env + "\"" : "unset");
    if (c.env) {
      setenv("ZELT_TUNNEL_FASTPATH_OFF", c.env, 1);
    } else {
      // Unset and empty are separate cases, though both are expected to leave everything on.
      unsetenv("ZELT_TUNNEL_FASTPATH_OFF");
    }
    // An empty base has every switch on, as the unset case shows, so what is off here comes from
    // the variable alone.
    EXPECT_EQ(Off(DataPathFromEnv({})), c.off);
    // What the base has off stays off; the session's thread counts pass through.
    DataPathOptions base;
    // The list can switch things off but not on: batching stays off even where the variable does
    // not name it.
    base.Session.Batching = false;
    base.Session.IngressWriters = 3;
    base.Session.Coders = 2;
    const DataPathOptions got = DataPathFromEnv(base);
    EXPECT_FALSE(got.Session.Batching);
    EXPECT_EQ(got.Session.IngressWriters, 3u);
    EXPECT_EQ(got.Session.Coders, 2u);
  }
  // Puts the environment back, unset included, so that other tests in the same process see what
  // they would have seen.
  if (saved) {
    setenv("ZELT_TUNNEL_FASTPATH_OFF", keep.c_str(), 1);
  } else {
    unsetenv("ZELT_TUNNEL_FASTPATH_OFF");
  }
}

TEST(TunnelHandler, StateTexts) {
  EXPECT_EQ(String(State::TunnelHBSessionInitiated), "TunnelHBSessionInitiated");
  // The value 11 has to lie outside the named states; giving a new state this number would break
  // the expectation.
  EXPECT_EQ(String(static_cast<State>(11)), "unknown state");
}

// An adapter with traffic: its reads give packets until it has given `packets`, then wait for
// the close.
class TrafficTun final : public network::PlatformTunnelInterface {
 public:
  TrafficTun(Journal& j, network::FakeHost& host, int index, int packets)
      : j_(j), host_(host), index_(index), left_(packets) {}
  // Marks the end of the object itself, which is a later moment than its close. The release test
  // relies on this being the last entry.
  ~TrafficTun() override { j_.Add("tun destroyed"); }
  rt::Error Close() override {
    std::lock_guard lk(mu_);
    // The flag changes under the lock that Read waits with, so a reader cannot miss the wake-up
    // between its check and its wait.
    if (!closed_) {
      closed_ = true;
      j_.Add("tun close");
      host_.RemoveLink(index_);
      cv_.notify_all();
    }
    return {};
  }
  rt::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    // Once the packets are spent, or after the close, Next gives nothing. The wait then lasts
    // until the close, or returns at once if that has already happened.
    if (auto n = Next(buf)) return *n;
    cv_.wait(lk, [&] { return closed_; });
    return tl::unexpected(network::ErrClosed());
  }
  rt::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return tl::unexpected(network::ErrClosed());
    // Does not block: 0 means that there is nothing to read now, while the closed adapter is
    // reported as an error above.
    return Next(buf).value_or(0);
  }
  rt::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }

 private:
  // The next packet of the traffic, under mu_.
  std::optional<size_t> Next(std::span<uint8_t> buf) {
    if (closed_ || left_ == 0) return std::nullopt;
    --left_;
    // 200 bytes, or fewer in a smaller buffer. The buffer must hold at least four bytes, since
    // buf[3] is written below.
    const size_t n = std::min<size_t>(buf.size(), 200);
    std::fill_n(buf.begin(), n, uint8_t{0});
    // An IPv4 header's first byte: version 4 and a header of five 32-bit words.
    buf[0] = 0x45;
    // The low byte of the IPv4 total length. 200 fits in one byte, so the high byte can stay zero.
    buf[3] = static_cast<uint8_t>(n);
    return n;
  }

  Journal& j_;
  network::FakeHost& host_;
  const int index_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int left_;
};

// The real ESP session carries traffic from the adapter to a gateway on loopback when a later
// step fails (the subnet manager, the heartbeat route, the heartbeat start): the session is
// stopped and destroyed, its adapter reader joined, before the adapter goes. The journal shows
// the order: the session's destruction (which joins its reader) is written once it is done.
TEST(TunnelHandler, AFailureAfterTheSessionStartedReleasesTheSessionBeforeItsAdapter) {
  const rt::Error boom = rt::Errorf("boom");
  struct Case {
    const char* name;
    std::function<void(Fixture&)> inject;  // once traffic has reached the gateway
    std::string error;
  };
  const std::vector<Case> cases = {
      {"subnet manager",
       [](Fixture& f) { f.host.InjectError(network::FakeHost::Op::kRoutes, EIO, 20); },
       "create and run session: new subnets manager: "},
      {"heartbeat route",
       [](Fixture& f) { f.host.InjectError(network::FakeHost::Op::kAddRoute, EPERM, 1); },
       "create and run session: heartbeat route add: "},
      {"heartbeat start", [&](Fixture& f) { f.hbStartErr = boom; },
       "create and run session: createAndStart heartbeat session: heartbeat session start: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Port 0 lets the system choose a free one; the session is given the real address through
    // LocalAddr.
    auto gw = common::sock::UDPConn::Open(MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(gw);
    std::atomic<int> received{0};
    auto o = f.Options();
    o.NewTunnelInterface =
        [&](std::string_view name, const netaddr::Prefix& addr,
            int64_t mtu) -> rt::Result<std::unique_ptr<network::TunnelInterface>> {
      int idx = f.host.AddLink(std::string(name), true, static_cast<uint32_t>(mtu));
      EXPECT_FALSE(f.host.AddAddr(idx, addr));
      // 300 packets are offered where 100 must arrive, so losses are tolerated. When they run out,
      // the session's reader sits blocked in the adapter, which is the state that the release must
      // cope with.
      return std::make_unique<network::TunnelInterface>(
          network::Interface::FromIndex(idx), addr, mtu,
          std::make_unique<TrafficTun>(f.journal, f.host, idx, 300));
    };
    o.NewESPSession = [&](const netaddr::AddrPort&, const netaddr::AddrPort&,
                          network::TunnelInterface& tun, const esp::CombinedSAParamsConfig& sa,
                          std::shared_ptr<common::Logger> l, bool,
                          bool) -> rt::Result<std::unique_ptr<esp::Session>> {
      // The addresses from the handler are ignored, so the traffic stays on loopback. The keys and
      // the adapter are the handler's own.
      auto s = esp::NewSession(MustParseAddrPort("127.0.0.1:0"), (*gw)->LocalAddr(), tun, sa, l,
                               false, false);
      if (!s) return s;
      // The session starts when this returns: wait for its traffic once it runs, then fail the
      // step after it.
      struct Started final : esp::SessionController {
        std::unique_ptr<esp::Session> s;
        std::function<void()> after;
        Journal* journal = nullptr;
        ~Started() override {
          // Reset by hand, because members are destroyed after the destructor's body: otherwise
          // the entry would be written while the session still ran.
          s.reset();
          journal->Add("session destroyed");
        }
        rt::Error Start() override {
          if (auto err = s->Start()) return err;
          // Runs inside Start, so the handler cannot reach its next step before traffic has flowed
          // and the fault is in place. A failed start skips it.
          after();
          return {};
        }
        rt::Error Stop() override { return s->Stop(); }
        rt::Error UpdateSAParams(const esp::CombinedSAParamsConfig& cfg) override {
          return s->UpdateSAParams(cfg);
        }
        rt::Error Wait() override { return s->Wait(); }
      };
      auto ctl = std::make_unique<Started>();
      ctl->s = std::move(*s);
      ctl->journal = &f.journal;
      ctl->after = [&] {
        std::vector<uint8_t> buf(2048);
        // One deadline for the whole loop. If it passes, the receive fails and the loop ends, the
        // fault is still injected and the packet count below reports the shortage.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (received < 100 && (*gw)->Recv(buf, nullptr, until)) received++;
        c.inject(f);
      };
      // The handler gets an outer session around the controller, which owns the real one, so
      // destroying the outer session triggers both entries in turn.
      return std::make_unique<esp::Session>(std::move(ctl), l);
    };
    auto h = NewHandler(f.Config(), o);
    ASSERT_FALSE(h->Start());
    ASSERT_TRUE(testsupport::Eventually([&] {
      auto s = f.States();
      return !s.empty() && s.back() == State::Failed;
    }));
    EXPECT_TRUE(f.log->HasPrefix("Setup Error:[" + c.error)) << c.error;
    EXPECT_GE(received.load(), 100) << "traffic flowed through the session";
    auto j = f.journal.Lines();
    std::erase_if(j, [](const std::string& l) { return l.rfind("route del", 0) == 0; });
    ASSERT_GE(j.size(), 2u);
    // The last two entries are destructions, so "tun close" has to come before both. Closing wakes
    // a blocked reader, but the adapter object must exist until that reader is joined.
    EXPECT_EQ(j[j.size() - 2], "session destroyed");
    EXPECT_EQ(j.back(), "tun destroyed") << "the adapter went before the session's reader";
    ASSERT_FALSE(h->Stop(rt::Context::Background()));
  }
}

// The fake clock's timers, with a wall time that the test steps back as a clock set at boot is.
class SteppedClock final : public rt::Clock {
 public:
  explicit SteppedClock(rt::FakeClock& f) : f_(f) {}
  // Only the time of day is shifted. Timers go to the fake clock unchanged, so they run on elapsed
  // time.
  rt::SysTime Now() const override { return f_.Now() - back_.load(); }
  rt::Timer AfterFunc(rt::Duration d, std::function<void()> fn) override {
    return f_.AfterFunc(d, std::move(fn));
  }
  // Steps add up: two calls with 1h leave the time two hours behind. Calls must not overlap, since
  // reading and storing are separate operations.
  void StepBack(rt::Duration d) { back_.store(back_.load() + d); }

 private:
  rt::FakeClock& f_;
  std::atomic<rt::Duration> back_{rt::Duration(0)};
};

// The wall clock is stepped back an hour during a failing attempt: the next attempt still
// comes 10 s after the failed one began, not an hour later.
TEST(TunnelHandler, RetrySpacingIgnoresAWallClockStep) {
  Fixture f;
  SteppedClock stepped(f.clock);
  auto o = f.Options();
  o.Clock = &stepped;
  o.Discover = [&](const rt::Context&) -> rt::Result<discovery::CombinedInfo> {
    // Steps in mid-attempt, after its start. Measured by wall time, the next attempt would be due
    // 1h and 10 s from now, and the 10 s advanced below would not reach it.
    stepped.StepBack(1h);
    return tl::unexpected(rt::Errorf("no route"));
  };
  auto h = NewHandler(f.Config(), o);
  ASSERT_FALSE(h->Start());
  f.WaitEvent(3);  // Initialised, DiscoveryInProgress, Failed
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(10s);
  f.WaitEvent(4);
  EXPECT_EQ(f.States()[3], State::DiscoveryInProgress);
  ASSERT_FALSE(h->Stop(rt::Context::Background()));
}

// A heartbeat failure window longer than a day is refused with a log line and the default
// (300 s) is used; shorter ones, 0 (the default) and negative ones (the rule off) are taken.
TEST(TunnelHandler, AnUnusableHeartbeatWindowIntervalKeepsTheDefault) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::string refused;  // "" when taken
  };
  // The limit is inclusive: 24h is taken and one second more is refused. The two extremes of the
  // type check that very large and very negative values are handled too.
  const Case cases[] = {
      {std::chrono::nanoseconds::max(),
       "HBFailureWindowInterval:[2562047h47m16.854775807s] refused: above [24h0m0s]. Using the "
       "default."},
      {24h + 1s, "HBFailureWindowInterval:[24h0m1s] refused: above [24h0m0s]. Using the default."},
      {24h, ""},
      {0s, ""},
      {-1s, ""},
      {std::chrono::nanoseconds::min(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    Fixture f;
    auto cfg = f.Config();
    cfg.HBFailureWindowInterval = c.interval;
    // The interval is judged while the handler is built, so the log can be read without starting
    // it.
    auto h = NewHandler(cfg, f.Options());
    if (c.refused.empty()) {
      EXPECT_FALSE(f.log->HasPrefix("HBFailureWindowInterval:"));
    } else {
      EXPECT_THAT(f.log->Lines(), Contains(c.refused));
    }
  }

  // The refused value's window is the default's: one time-out (threshold 1) makes the network
  // unstable until it is 300 s old, 10 s of which have gone when the next session is active.
  Fixture f;
  auto cfg = f.Config();
  cfg.HBFailureWindowInterval = std::chrono::nanoseconds::max();
  cfg.HBFailureWindowThreshold = 1;
  auto h = NewHandler(cfg, f.Options());
  ASSERT_FALSE(h->Start());
  EXPECT_TRUE(f.FirstSessionTimesOut().NetworkStabilityInfo.Unstable);
  // TunnelUp waits for a pointer that is not null. Without this it would find the ended heartbeat
  // at once and report that one as up. It has to be cleared before the clock moves and the next
  // session stores its own.
  f.hb = nullptr;  // the next session's heartbeat comes up
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(10s);
  // The retry does not repeat Initialised, so its seven states up to this one follow the first ten
  // events: 10 + 7 = 17, and TunnelActive is 18.
  f.WaitEvent(17);  // the next attempt's TunnelHBSessionInitiated
  f.TunnelUp();
  Event active = f.WaitEvent(18);
  EXPECT_EQ(active.State, State::TunnelActive);
  EXPECT_TRUE(active.NetworkStabilityInfo.Unstable);
  // The default window of 300 s less the 10 s advanced since the time-out leaves 290 s, which is
  // 4m50s.
  EXPECT_THAT(f.log->Lines(),
              Contains("Unstable Network! Marking network as stable after:[4m50s]"));
  ASSERT_FALSE(h->Stop(rt::Context::Background()));
}

}  // namespace
}  // namespace tunnel
