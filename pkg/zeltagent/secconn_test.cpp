// The secure connection: the conversions of the controller's replies, the tunnel's getters, the
// policy monitor's decisions, and the runs of the tunnel handler with their events, over a fake
// handler factory and a fake clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "pkg/zeltagent/fakes_test.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/secconn.h"

namespace zeltagent::testing {
namespace {

using ::testing::ElementsAre;
using TAlgo = tunnel::esp::EncryptionAlgorithm;
using CAlgo = oac::TunnelEncryptionAlgorithm;

// ---- Fakes ----

// Handlers that record their life and can emit events through the configuration they were given.
class FakeTunnels {
 public:
  // Each handler holds a plain pointer back to the fake and logs through it even from its
  // destructor, so the FakeTunnels must outlive every handler it made. The fixtures ensure this by
  // declaring their tunnels member before the harness.
  class Handler final : public TunnelHandler {
   public:
    Handler(FakeTunnels* f, int id) : f_(f), id_(id) {}
    // The result comes from the test's startFn, chosen by id, so one test can let a start fail and
    // another can hold it open.
    rt::Error Start() override { return f_->onStart(id_); }
    rt::Error Stop(const rt::Context&) override {
      f_->note(fmt::format("stop{}", id_));
      return {};
    }
    // The "gone" entry marks the moment of destruction, which FailedStartRetriesOnThePeriod
    // compares with the "new" entry of the following handler.
    ~Handler() override { f_->note(fmt::format("gone{}", id_)); }

   private:
    FakeTunnels* f_;
    int id_;
  };

  // Ids are the size of configs after the push, so they count from 1, while Config and Emit index
  // from 0: handler 2 logs "start2" and its configuration is Config(1). Building the handler under
  // the lock is fine because its constructor doesn't log.
  TunnelHandlerFactory Factory() {
    return [this](tunnel::HandlerConfig cfg) -> std::unique_ptr<TunnelHandler> {
      std::lock_guard lk(mu);
      configs.push_back(cfg);
      const int id = static_cast<int>(configs.size());
      log.push_back(fmt::format("new{}", id));
      return std::make_unique<Handler>(this, id);
    };
  }
  rt::Error onStart(int id) {
    // startFn is copied under the lock and called after the lock is released. NeverTwoHandlers
    // blocks inside the callback while its own thread reads Log() and Created(), which would
    // deadlock if the mutex were still held.
    std::function<rt::Error(int)> fn;
    {
      std::lock_guard lk(mu);
      log.push_back(fmt::format("start{}", id));
      fn = startFn;
    }
    // With no startFn set, a start succeeds.
    return fn ? fn(id) : rt::Error();
  }
  void note(const std::string& s) {
    std::lock_guard lk(mu);
    log.push_back(s);
  }
  size_t Created() {
    std::lock_guard lk(mu);
    return configs.size();
  }
  // Returns a copy, and at() throws for an index whose handler has not been made yet, so tests
  // wait for Created() first. Configurations stay in the list after their handler is gone.
  tunnel::HandlerConfig Config(size_t i) {
    std::lock_guard lk(mu);
    return configs.at(i);
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }
  // Emits an event as handler `i` (0-based) would.
  void Emit(size_t i, tunnel::State s, const std::string& pagUID = "") {
    tunnel::Event ev;
    ev.State = s;
    ev.PAGDetails.DeviceUID = pagUID;
    // The display name is derived from the UID so that tests can tell gateways apart by name: "g1"
    // gives "gw-g1", and an empty UID gives an empty name.
    ev.PAGDetails.DisplayName = pagUID.empty() ? "" : "gw-" + pagUID;
    // Config() has released the mutex by the time the callback runs, and the callback runs on the
    // caller's thread. Because the copy outlives the handler, an event can also be sent for a run
    // that has already ended.
    Config(i).EventHandler(ev);
  }

  // Guards the three members below. Tests set startFn without it, which works because they do so
  // before the first run starts.
  std::mutex mu;
  std::vector<tunnel::HandlerConfig> configs;
  std::vector<std::string> log;
  std::function<rt::Error(int)> startFn;
};

// One object stands in for the three controller getters. Each call records its options, then
// returns the matching error if one is set and the prepared reply otherwise. Tests fill in replies
// and errors directly, before they trigger the call.
class FakeSecConnController final : public PAGInfoGetter,
                                    public SecConnProfileGetter,
                                    public PAGListFetcher {
 public:
  rt::Result<agentctl::PagInfo> GetPAGInfo(const rt::Context&,
                                           const agentctl::GetPAGInfoOpts& o) override {
    std::lock_guard lk(mu);
    // Recorded before the error check, so a refused request is counted as well.
    pagReqs.push_back(o);
    if (pagErr) return pagErr;
    return pagReply;
  }
  rt::Result<agentctl::SecConnProfile> GetSecConnProfile(
      const rt::Context&, const agentctl::GetSecConnProfileOpts& o) override {
    std::lock_guard lk(mu);
    profileReqs.push_back(o);
    if (profileErr) return profileErr;
    return profileReply;
  }
  rt::Result<agentctl::PAGList> FetchPAGList(const rt::Context&,
                                             const agentctl::PAGListOpts& o) override {
    std::lock_guard lk(mu);
    listReqs.push_back(o);
    if (listErr) return listErr;
    return listReply;
  }

  std::mutex mu;
  std::vector<agentctl::GetPAGInfoOpts> pagReqs;
  std::vector<agentctl::GetSecConnProfileOpts> profileReqs;
  std::vector<agentctl::PAGListOpts> listReqs;
  rt::Error pagErr, profileErr, listErr;
  agentctl::PagInfo pagReply;
  agentctl::SecConnProfile profileReply;
  agentctl::PAGList listReply;
};

class CaptureLogger final : public tunnel::common::Logger {
 public:
  void Info(std::string_view msg) override {
    std::lock_guard lk(mu);
    lines.emplace_back(msg);
  }
  // Both levels go into one list in order of arrival. Info takes the mutex, which is not
  // recursive, so this must not lock it first.
  void Error(std::string_view msg) override { Info(msg); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The configuration that most tests start from. It has two addresses and two ports so that
// reordering, duplicates and the choice of the first pair can be tested, and no IPv6 servers.
// Gateway selection is allowed because an audit that forbids it clears the stored preference.
SecureConnectionConfig Cfg(bool defaultEnabled, bool toggleDisabled = false) {
  SecureConnectionConfig c;
  c.V4DiscoveryServerInfo.Addresses = {"198.51.100.7", "198.51.100.8"};
  c.V4DiscoveryServerInfo.Ports = {3478, 3479};
  c.DefaultEnabled = defaultEnabled;
  c.ToggleDisabled = toggleDisabled;
  c.PAGSelectionAllowed = true;
  c.NetworkUnstabilityConfig.HBFailureWindowIntervalSec = 300;
  return c;
}

// Starts from the fake controller's default audit, so that the secure connection is the only part
// a test changes.
FeatureAudit Enabled(const SecureConnectionConfig& cfg) {
  FeatureAudit a = FakeController::DefaultAudit();
  a.Features.SecureConnection = true;
  a.SecureConnectionConfig = cfg;
  return a;
}

// A running manager whose audits enable the secure connection (DefaultEnabled), with one
// subscribed user interface, once the first audit has made its tunnel handler.
struct RunningSecConn {
  explicit RunningSecConn(std::function<void(ManagerOpts&)> tweak = {})
      : h([&](ManagerOpts& o) {
          // The factory is set before tweak runs, so a test can still replace it or add getters of
          // its own.
          o.newTunnelHandler = tunnels.Factory();
          if (tweak) tweak(o);
        }) {
    // Set before Run so that the very first audit already enables the feature. Every later audit
    // returns the same configuration, so a repeated audit brings no change of its own.
    h.ctl->onAudit = [](const rt::Context&) -> rt::Result<FeatureAudit> {
      return Enabled(Cfg(true));
    };
    h.Restore();
    // Subscribing before Run lets the peer see the pushes caused by the first audit.
    peer = h.Subscribe();
    h.Run();
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure
    // here does not end the test. That is why the tests check Created() again with ASSERT_EQ.
    EXPECT_TRUE(Eventually([&] { return tunnels.Created() == 1; }));
  }
  // Takes the id counted from 1, not the index used by Emit. It compares whole log entries, so
  // asking for 1 does not match "stop10".
  bool Stopped(int handler) {
    const auto log = tunnels.Log();
    return std::find(log.begin(), log.end(), fmt::format("stop{}", handler)) != log.end();
  }

  // The order of these members matters: the harness is given a factory that points at tunnels, so
  // tunnels has to be built before it and destroyed after it.
  FakeTunnels tunnels;
  Harness h;
  std::unique_ptr<UIPeer> peer;
};

// A manager with its own secure connection over fake tunnels, not run: the test's thread acts as
// the monitor and calls processUpdate itself.
struct SecConnFixture {
  explicit SecConnFixture(std::function<void(ManagerOpts&)> tweak = {}) {
    h = std::make_unique<Harness>([&](ManagerOpts& o) {
      // The same object is installed as the monitor and as the gateway service, so state that a
      // test sets on sc also decides how gateway requests are answered.
      sc = std::make_shared<secConn>();
      o.secConnMonitor = sc;
      o.gatewayService = sc;
      o.newTunnelHandler = tunnels.Factory();
      o.pagInfoGetter = ctl;
      o.secconnProfileGetter = ctl;
      o.pagListFetcher = ctl;
      o.tunnelLogger = tlog;
      o.buildInfo = "Product:[velmoqiro] Version:[1.2.3]";
      // Stops wait in real time, and NeverTwoHandlers has to sit through this bound, so it is kept
      // short.
      o.secConnStopTimeout = 200ms;
      if (tweak) tweak(o);
    });
    // Restores the stored state without calling Run, so no audit arrives on its own and each
    // decision comes from a Process call. A test that needs the manager running calls Run itself.
    h->Restore();
    peer = h->Subscribe();
  }

  // Builds the update that the monitor would receive and handles it on the calling thread, so the
  // run ID and the flags can be read as soon as it returns. The handler itself is made elsewhere,
  // so tests wait for Created().
  void Process(bool enabled, secConnStatusUpdateTrigger t, const SecureConnectionConfig& cfg) {
    secConn::statusUpdate u;
    u.status = enabled ? secConnEnabled : secConnDisabled;
    u.trigger = t;
    u.cfg = cfg;
    sc->processUpdate(h->Ctx(), u);
  }
  // The secure-connection statuses pushed since the last call.
  std::vector<int> Pushes() {
    std::vector<int> out;
    // Reads until 20 ms pass without an event. Every other kind of event is consumed and dropped,
    // so a call here also empties what UpdateTypes would have returned, and the other way round.
    while (auto ev = peer->ReadJSON(20ms)) {
      if (IsUpdate(*ev, 1))
        out.push_back((*ev)["agentinfo"]["features"]["secconn"].value("status", 0));
    }
    return out;
  }

  // The update types of every push since the last call.
  std::vector<int> UpdateTypes() {
    std::vector<int> out;
    while (auto ev = peer->ReadJSON(20ms)) {
      // The default of -1 keeps an event with no type from being counted as type 0.
      if (ev->value("type", -1) == 0) out.push_back(ev->value("update_type", 0));
    }
    return out;
  }
  // Changes one field of the stored data and writes the whole back, leaving the rest as it was. It
  // goes straight to the store, so unlike a preference request it causes no push and no restart.
  void StorePreference(const UserPAGPreference& p) {
    Data d = h->store->Get();
    d.PAGPreference = p;
    h->store->Put(d);
  }

  FakeTunnels tunnels;
  std::shared_ptr<FakeSecConnController> ctl = std::make_shared<FakeSecConnController>();
  std::shared_ptr<CaptureLogger> tlog = std::make_shared<CaptureLogger>();
  std::shared_ptr<secConn> sc;
  std::unique_ptr<Harness> h;
  std::unique_ptr<UIPeer> peer;
};

// ---- Conversions ----

TEST(SecConnConversion, AlgorithmsBothWays) {
  EXPECT_THAT(getSupportedTunnelAlgos(),
              ElementsAre(CAlgo::AEAD_AES_GCM256, CAlgo::AEAD_AES_GCM128, CAlgo::AES_CBC256_SHA256,
                          CAlgo::AES_CBC128_SHA256, CAlgo::NULL_SHA256, CAlgo::NULL_));
  // The inputs are plain integers so that numbers outside the supported set can be tried. The six
  // supported ones map one to one; 0, 2 and 99 fall back to AEAD_AES_GCM256, not to one of the
  // NULL algorithms.
  const std::pair<int, TAlgo> cases[] = {
      {7, TAlgo::AEAD_AES_GCM256},   {6, TAlgo::AEAD_AES_GCM128}, {5, TAlgo::AES_CBC256_SHA256},
      {4, TAlgo::AES_CBC128_SHA256}, {3, TAlgo::NULL_SHA256},     {1, TAlgo::NULL_},
      {2, TAlgo::AEAD_AES_GCM256},   {0, TAlgo::AEAD_AES_GCM256}, {99, TAlgo::AEAD_AES_GCM256},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(toTunnelAlgo(static_cast<CAlgo>(in)), want) << in;
  }
}

TEST(SecConnConversion, SeedsAndStatuses) {
  oac::Seed s;
  s.ID = "seed-9";
  // The bytes already are hexadecimal text, so they must come out as "ab01". Encoding them a
  // second time would give "61623031".
  s.Seed = {'a', 'b', '0', '1'};
  s.Hash = {1, 2, 3};
  s.SPIDBase = 4;
  // The controller's SPIDDelta becomes the size of the SPI buffer, and SPIDBase its base.
  s.SPIDDelta = 64;
  s.IDinEP = 9;
  // Times are whole seconds since the Unix epoch. The three differ (activation 60 seconds after
  // creation, expiry 86,400 seconds after it), so swapped fields would show.
  s.CreationTime = 1'700'000'000;
  s.ActivationTime = 1'700'000'060;
  s.ExpiryTime = 1'700'086'400;
  const tunnel::SeedData d = parseSeedData(s);
  EXPECT_EQ(d.ID, "seed-9");
  EXPECT_EQ(d.PublicSeedHex, "ab01");
  EXPECT_EQ(std::vector<uint8_t>(d.Hash.begin(), d.Hash.end()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(d.SPIBase, 4u);
  EXPECT_EQ(d.SPIBufferSize, 64u);
  EXPECT_EQ(d.IDInEndpoint, 9u);
  EXPECT_EQ(d.CreationTime, rt::SysTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(d.ActivationTime, rt::SysTime(std::chrono::seconds(1'700'000'060)));
  EXPECT_EQ(d.ExpiryTime, rt::SysTime(std::chrono::seconds(1'700'086'400)));

  // The values 0 to 4 pass through unchanged. Anything outside that range, here 5 and -1, becomes
  // 0 and is not cast to an enumerator that does not exist.
  const std::pair<int, int> statuses[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 0}, {-1, 0}};
  for (const auto& [in, want] : statuses) {
    s.Status = in;
    EXPECT_EQ(static_cast<int>(parseSeedData(s).Status), want) << in;
  }
}

TEST(SecConnConversion, RoutesTakeHostPrefixesAndSkipBadEntries) {
  oac::RouteInfo r;
  // Mixes valid and invalid entries: "bad" does not parse and a length of 40 is too long for IPv4.
  // Both are dropped while their neighbours stay in order, so one bad entry does not cost the
  // whole list.
  r.Inclusion = {"10.0.0.5", "bad", "10.1.0.0/16", "2001:db8::1", "2001:db8:1::/48", "10.9.9.9/40"};
  r.Exclusion = {"192.0.2.0/24", "::ffff:192.0.2.9"};
  r.ForcedInclusion = {"203.0.113.4"};
  r.InclusionDomains = {"intranet.example"};
  r.ExclusionDomains = {"public.example"};
  const tunnel::RoutesInfo out = parseRoutesInfo("L", true, true, r);
  auto texts = [](const std::vector<netaddr::Prefix>& v) {
    std::vector<std::string> s;
    for (const auto& p : v) s.push_back(p.String());
    return s;
  };
  // An address without a length becomes a host route: /32 for IPv4 and /128 for IPv6.
  EXPECT_THAT(texts(out.InclusionSubnets),
              ElementsAre("10.0.0.5/32", "10.1.0.0/16", "2001:db8::1/128", "2001:db8:1::/48"));
  // An IPv4-mapped IPv6 address also gets /32, the IPv4 length, although it prints in IPv6 form.
  EXPECT_THAT(texts(out.ExclusionSubnets), ElementsAre("192.0.2.0/24", "::ffff:192.0.2.9/32"));
  EXPECT_THAT(texts(out.ForcedInclusionSubnets), ElementsAre("203.0.113.4/32"));
  EXPECT_TRUE(out.EnableFullTunnel);
  EXPECT_TRUE(out.AllowLocalRouteConflict);
  EXPECT_THAT(out.InclusionFQDNs, ElementsAre("intranet.example"));
  EXPECT_THAT(out.ExclusionFQDNs, ElementsAre("public.example"));
}

TEST(SecConnConversion, DNSKeepsOnlyAddressesAndHostNames) {
  oac::DNSInfo d;
  d.Servers = {"192.0.2.53", "nope", "2001:db8::53", ""};
  d.RouteAllDomains = true;
  // The rejected names hold a space, a semicolon, an empty label, nothing at all, a line break, or
  // 300 characters, more than DNS allows. A trailing dot is accepted and kept.
  d.SearchDomains = {"corp.example",  "bad domain", "x;rm -rf",    "a..b",
                     "ok-1.example.", "",           "line\nbreak", std::string(300, 'a')};
  // A leading underscore, as in service names, is allowed; slashes are not.
  d.MatchDomains = {"_sip.example", "evil/../path"};
  const tunnel::DNSInfo out = parseDNSInfo("L", d);
  ASSERT_EQ(out.DNSServers.size(), 2u);
  EXPECT_EQ(out.DNSServers[0].String(), "192.0.2.53");
  EXPECT_EQ(out.DNSServers[1].String(), "2001:db8::53");
  EXPECT_TRUE(out.RouteAllDomains);
  EXPECT_THAT(out.SearchDomains, ElementsAre("corp.example", "ok-1.example."));
  EXPECT_THAT(out.MatchDomains, ElementsAre("_sip.example"));
}

// A complete controller reply that the tests copy and alter one field at a time. It has no IPv6
// discovery information, which ProfileFields relies on.
oac::ProfileResponseV3 SampleProfile() {
  oac::ProfileResponseV3 r;
  r.AgentInfo.TunnelAddress = "100.64.0.9/32";
  r.AgentInfo.MTU = 1380;
  r.AgentInfo.Seed.ID = "local-seed";
  r.PAGInfo.ID = "pag-1";
  r.PAGInfo.DisplayName = "Frankfurt";
  r.PAGInfo.DiscoveryInfo.V4DiscoveryInfo.WanIPPort = {"192.0.2.10", 4500};
  // Deliberately above 65535: after the cut to 16 bits, 70000 - 65536 leaves 4464, the port that
  // ProfileFields expects.
  r.PAGInfo.DiscoveryInfo.V4DiscoveryInfo.ExternalIPPort = {"203.0.113.10", 70000};
  r.PAGInfo.Heartbeat = {"100.64.0.1", 40000};
  r.PAGInfo.TryMeAddress = "http://198.51.100.1/tryme";
  r.PAGInfo.Seed.ID = "peer-seed";
  r.Algo = CAlgo::AEAD_AES_GCM128;
  return r;
}

TEST(SecConnConversion, ProfileFields) {
  const tunnel::Profile p = toTunnelProfile("L", {"velqiro", "dev-uid-1", false}, SampleProfile());
  // The interface name is the first field of the second argument with "tun0" appended: "velqiro"
  // gives "velqirotun0".
  EXPECT_EQ(p.LocalInfo.TunnelIntfInfo.Name, "velqirotun0");
  EXPECT_EQ(p.LocalInfo.DeviceUID, "dev-uid-1");
  EXPECT_EQ(p.LocalInfo.TunnelIntfInfo.Address.String(), "100.64.0.9/32");
  EXPECT_EQ(p.LocalInfo.TunnelIntfInfo.MTU, 1380);
  EXPECT_EQ(p.SeedInfo.LocalSeed.ID, "local-seed");
  EXPECT_EQ(p.SeedInfo.PeerSeed.ID, "peer-seed");
  EXPECT_EQ(p.SeedInfo.EncryptionAlgorithm, TAlgo::AEAD_AES_GCM128);
  EXPECT_EQ(p.PAGInfo.DeviceUID, "pag-1");
  EXPECT_EQ(p.PAGInfo.DisplayName, "Frankfurt");
  EXPECT_EQ(p.PAGInfo.IPv4AddrPort.PrivateAddrPort.String(), "192.0.2.10:4500");
  // The port is cut to 16 bits.
  EXPECT_EQ(p.PAGInfo.IPv4AddrPort.PublicAddrPort.String(), "203.0.113.10:4464");
  // The sample sets no IPv6 endpoint, and the conversion leaves it invalid instead of failing the
  // whole profile.
  EXPECT_FALSE(p.PAGInfo.IPv6AddrPort.PublicAddrPort.IsValid());
  EXPECT_EQ(p.PAGInfo.HBAddrPort.String(), "100.64.0.1:40000");
  EXPECT_EQ(p.PAGInfo.TryMeURL, "http://198.51.100.1/tryme");
}

TEST(SecConnConversion, ProfileBadAddressesAreLeftEmpty) {
  struct Case {
    std::string tunAddr, hbIP;
    bool tunValid, hbValid;
  };
  const Case cases[] = {
      {"10.1.2.3/32", "100.64.0.1", true, true},
      {"10.1.2.3", "100.64.0.1", false, true},  // no prefix length
      {"", "", false, false},                   // none given
      {"garbage", "not-an-ip", false, false},
  };
  for (const Case& c : cases) {
    auto r = SampleProfile();
    r.AgentInfo.TunnelAddress = c.tunAddr;
    r.PAGInfo.Heartbeat.IP = c.hbIP;
    const tunnel::Profile p = toTunnelProfile("L", {"t", "d", false}, r);
    EXPECT_EQ(p.LocalInfo.TunnelIntfInfo.Address.IsValid(), c.tunValid) << c.tunAddr;
    EXPECT_EQ(p.PAGInfo.HBAddrPort.IsValid(), c.hbValid) << c.hbIP;
    // The port is carried over even when the IP does not parse, so a non-zero port says nothing
    // about the address. Code that uses the result has to ask IsValid().
    EXPECT_EQ(p.PAGInfo.HBAddrPort.Port(), 40000);
  }
}

TEST(SecConnConversion, CreateTunnelFollowsReachability) {
  struct Case {
    bool reachable, createTunnel, want;
  };
  // The result is "not reachable, or the controller asks for it". The controller's false therefore
  // counts in just one of the four rows, when the gateway is reachable.
  const Case cases[] = {
      {false, false, true}, {false, true, true}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    auto r = SampleProfile();
    r.CreateTunnel = c.createTunnel;
    EXPECT_EQ(toTunnelProfile("L", {"t", "d", c.reachable}, r).CreateTunnel, c.want)
        << c.reachable << c.createTunnel;
  }
}

TEST(SecConnConversion, GatewayInformation) {
  oac::PagInfoResponseV3 r;
  // This ID must not reach the result: DeviceUID is taken from the second argument, "dev-uid-1".
  r.PAGID = "pag-elsewhere";
  r.PagDiscoveryInfo.V4DiscoveryInfo.WanIPPort = {"not-an-ip", 4500};
  r.PagDiscoveryInfo.V4DiscoveryInfo.ExternalIPPort = {"203.0.113.10", 4501};
  r.RuPAGAddress = "http://203.0.113.10:8080/rupag";
  const tunnel::InitialPAGInfo out = toInitialTunnelPagInfo("L", "dev-uid-1", r);
  EXPECT_EQ(out.PAGInfo.DeviceUID, "dev-uid-1");
  EXPECT_FALSE(out.PAGInfo.IPv4AddrPort.PrivateAddrPort.IsValid());
  // A bad IP leaves the address invalid but keeps its port of 4500, while the IPv6 part, which the
  // reply does not hold, has port 0.
  EXPECT_EQ(out.PAGInfo.IPv4AddrPort.PrivateAddrPort.Port(), 4500);
  EXPECT_EQ(out.PAGInfo.IPv4AddrPort.PublicAddrPort.String(), "203.0.113.10:4501");
  EXPECT_FALSE(out.PAGInfo.IPv6AddrPort.PrivateAddrPort.IsValid());
  EXPECT_EQ(out.PAGInfo.IPv6AddrPort.PublicAddrPort.Port(), 0);
  EXPECT_FALSE(out.PAGInfo.HBAddrPort.IsValid());
  EXPECT_EQ(out.RUPagURL, "http://203.0.113.10:8080/rupag");
}

TEST(SecConnConversion, PreferenceTypeSentOnlyWhenKnown) {
  // Types are matched exactly, including case, so "EdgeGroup" is sent as an empty type. The
  // gateway's ID is sent in every case, whether or not the type is known.
  const std::pair<std::string, std::string> cases[] = {{"edge", "edge"},
                                                       {"edgeGroup", "edgeGroup"},
                                                       {"creCluster", "creCluster"},
                                                       {"EdgeGroup", ""},
                                                       {"other", ""},
                                                       {"", ""}};
  for (const auto& [stored, sent] : cases) {
    const oac::PAG p = toControllerPAG({"pag-7", stored});
    EXPECT_EQ(p.ID, "pag-7");
    EXPECT_EQ(p.Type, sent) << stored;
  }
}

TEST(SecConnConversion, DiscoveryAddressAndConfigComparison) {
  // The first address is joined with the first port and the rest are ignored. Without a port the
  // address stands alone; without an address the result is empty, even if there is a port.
  EXPECT_EQ(prepareDiscoveryAddress({"198.51.100.7", "198.51.100.8"}, {3478, 3479}),
            "198.51.100.7:3478");
  EXPECT_EQ(prepareDiscoveryAddress({"198.51.100.7"}, {}), "198.51.100.7");
  EXPECT_EQ(prepareDiscoveryAddress({}, {3478}), "");
  // An IPv6 address is joined in brackets, so that the tunnel can tell its port; once.
  EXPECT_EQ(prepareDiscoveryAddress({"2001:db8::7"}, {3478}), "[2001:db8::7]:3478");
  EXPECT_EQ(prepareDiscoveryAddress({"[2001:db8::7]"}, {3478}), "[2001:db8::7]:3478");
  // Brackets are added only along with a port.
  EXPECT_EQ(prepareDiscoveryAddress({"2001:db8::7"}, {}), "2001:db8::7");

  const SecureConnectionConfig base = Cfg(true);
  // Each change is applied to a copy of the same base, and mismatch says whether the two must
  // count as different. In the Decisions table a changed discovery port is what turns an audit
  // into a restart.
  struct Case {
    const char* name;
    std::function<void(SecureConnectionConfig&)> change;
    bool mismatch;
  };
  // Addresses compare without regard to order but with their counts. {.7, .7} against {.7, .8} has
  // the same length, and each of its entries occurs in the base, so a one-way lookup would wrongly
  // find them equal. The toggle and default flags don't count here; the policy monitor weighs them
  // itself.
  const Case cases[] = {
      {"same", [](auto&) {}, false},
      {"reordered addresses",
       [](auto& c) {
         std::swap(c.V4DiscoveryServerInfo.Addresses[0], c.V4DiscoveryServerInfo.Addresses[1]);
       },
       false},
      {"toggle and default flags", [](auto& c) { c.ToggleDisabled = c.DefaultEnabled = false; },
       false},
      {"added address", [](auto& c) { c.V4DiscoveryServerInfo.Addresses.push_back("x"); }, true},
      {"duplicate in place of another",
       [](auto& c) { c.V4DiscoveryServerInfo.Addresses[1] = c.V4DiscoveryServerInfo.Addresses[0]; },
       true},
      {"other port", [](auto& c) { c.V4DiscoveryServerInfo.Ports[0] = 1; }, true},
      {"ipv6 added", [](auto& c) { c.V6DiscoveryServerInfo.Addresses = {"2001:db8::7"}; }, true},
      {"stability number", [](auto& c) { c.NetworkUnstabilityConfig.HBFailureWindowThreshold = 4; },
       true},
  };
  for (const Case& c : cases) {
    SecureConnectionConfig next = base;
    c.change(next);
    EXPECT_EQ(secConnCfgMismatch(next, base), c.mismatch) << c.name;
  }
}

TEST(SecConnConversion, GatewayRowsStartWithAuto) {
  // Even an empty list gives the "Auto" row, so the user interface can offer it without any
  // gateways.
  EXPECT_EQ(json::parse(jsonx::Encode(toUIPAGList({}))).dump(), R"([{"name":"Auto","status":1}])");
  oac::PAGListResponseV2 list;
  oac::PAGState a;
  a.ID = "g1";
  a.Type = "edgeGroup";
  a.Name = "Paris";
  a.Status = "inactive";
  a.Latitude = 48.5;
  oac::PAGState b;
  b.ID = "g2";
  // An unknown type is left out of the row, as is the status "unknown" below; the row itself
  // stays. For g1, "edgeGroup" becomes type 2 and "inactive" status 2.
  b.Type = "strange";
  b.Name = "Oslo";
  b.Status = "unknown";
  // Shows that zero numbers are omitted: g2 prints its replica number but no latitude, while g1
  // prints its latitude but no replica number.
  b.ReplicaNumber = 2;
  list.PAGs = {a, b};
  EXPECT_EQ(json::parse(jsonx::Encode(toUIPAGList(list))).dump(),
            R"([{"name":"Auto","status":1},)"
            R"({"id":"g1","type":2,"name":"Paris","status":2,"latitude":48.5},)"
            R"({"id":"g2","name":"Oslo","replica_number":2}])");
}

TEST(SecConnConversion, LocalTimeText) {
  // The second argument of rfc3339 is the offset from UTC in seconds. 19800 is 5 x 3600 + 30 x 60,
  // hence +05:30, which carries 22:13:20 past midnight to 03:43:20 the next day. An offset of zero
  // prints "Z".
  const rt::SysTime t(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(rfc3339(t, 0), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339(t, 19800), "2023-11-15T03:43:20+05:30");
  EXPECT_EQ(rfc3339(t, -3600 * 5), "2023-11-14T17:13:20-05:00");
}

// ---- Getters ----

TEST(SecConnGetters, ProfileRequestAndConversion) {
  SecConnFixture f;
  Data d = f.h->store->Get();
  // The capital E makes the stored type unknown, so the request below must carry the ID with an
  // empty type.
  d.PAGPreference = {"pag-7", "EdgeGroup"};
  f.h->store->Put(d);
  f.ctl->profileReply.Info = SampleProfile();
  // Reaches the profile as false because the gateway counts as reachable in this call; for an
  // unreachable one the conversion would turn it into true.
  f.ctl->profileReply.Info.CreateTunnel = false;
  f.ctl->profileReply.AToken = "tok-new";
  tunnel::SeedData local;
  local.ID = "123";
  auto p = f.sc->GetProfile(f.h->Ctx(), {}, local, true, true);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->CreateTunnel);
  EXPECT_EQ(p->PAGInfo.DeviceUID, "pag-1");
  ASSERT_EQ(f.ctl->profileReqs.size(), 1u);
  const auto& req = f.ctl->profileReqs[0];
  EXPECT_EQ(req.UserEmail, "user@example.test");  // the user ID, not the name
  EXPECT_EQ(req.PreferredPAG.ID, "pag-7");
  EXPECT_EQ(req.PreferredPAG.Type, "");
  EXPECT_EQ(req.SeedData.ID, "123");
  EXPECT_TRUE(req.RupagSuccess);
  EXPECT_TRUE(req.DirectlyConnectedToPAG);
  EXPECT_EQ(req.SupportedAlgos.size(), 6u);
  // A new token in the reply replaces the stored one and is also passed on, which Tokens() shows.
  EXPECT_EQ(f.h->store->Get().ActToken, "tok-new");
  EXPECT_THAT(f.h->Tokens(), ::testing::Contains("tok-new"));
}

TEST(SecConnGetters, GatewayInformationRequest) {
  SecConnFixture f;
  Data d = f.h->store->Get();
  d.PAGPreference = {"pag-7", "edgeGroup"};
  f.h->store->Put(d);
  f.ctl->pagReply.Info.PAGID = "pag-1";
  f.ctl->pagReply.Info.RuPAGAddress = "http://192.0.2.1/";
  auto r = f.sc->GetPAGInfo(f.h->Ctx(), {});
  ASSERT_TRUE(r.has_value());
  // The UID is the device's own, not the "pag-1" of the reply, just as in the GatewayInformation
  // conversion.
  EXPECT_EQ(r->PAGInfo.DeviceUID, "dev-uid-1");
  EXPECT_EQ(r->RUPagURL, "http://192.0.2.1/");
  ASSERT_EQ(f.ctl->pagReqs.size(), 1u);
  EXPECT_EQ(f.ctl->pagReqs[0].PreferredPAG.Type, "edgeGroup");
  EXPECT_EQ(f.ctl->pagReqs[0].UserEmail, "user@example.test");
}

// Code 7 on a getter deactivates although the tunnel's attempt context is already gone.
TEST(SecConnGetters, InvalidActivationDeactivatesUnderTheManagersContext) {
  for (bool profile : {false, true}) {
    SecConnFixture f;
    // The manager has to be running here, since the deactivation that the test waits for is not
    // carried out by the getter's caller.
    f.h->Run();
    auto [attempt, cancel] = rt::WithCancel(rt::Context::Background());
    rt::Error err;
    if (profile) {
      f.ctl->profileErr = common::NewControllerError(7, "Invalid Activation");
      auto r = f.sc->GetProfile(attempt, {}, {}, false, false);
      ASSERT_FALSE(r.has_value());
      err = r.error();
      EXPECT_THAT(err.text(), ::testing::StartsWith("getSecConnProfile: "));
    } else {
      f.ctl->pagErr = common::NewControllerError(7, "Invalid Activation");
      auto r = f.sc->GetPAGInfo(attempt, {});
      ASSERT_FALSE(r.has_value());
      err = r.error();
      EXPECT_THAT(err.text(), ::testing::StartsWith("getPagInfo: "));
    }
    // Cancelled after the getter has returned but before the deactivation is awaited. Work tied to
    // the attempt's context could be cut off here, and the store would then keep its data.
    cancel();  // the attempt ends at once
    // The prefix added to the text must not hide the controller's error: callers still need to
    // find it in order to read its code.
    ASSERT_NE(common::AsControllerError(err), nullptr);
    EXPECT_TRUE(Eventually([&] { return f.h->store->deletes.load() == 1; })) << profile;
  }
}

// ---- Policy monitor ----

enum class Outcome { Nothing, Start, Stop, Restart, Push };

// Turns an outcome into text so that a failed comparison prints "restart" and not a number.
const char* Name(Outcome o) {
  switch (o) {
    case Outcome::Nothing:
      return "nothing";
    case Outcome::Start:
      return "start";
    case Outcome::Stop:
      return "stop";
    case Outcome::Restart:
      return "restart";
    case Outcome::Push:
      return "push";
  }
  return "?";
}

// Each row gets a fresh fixture that is forced into a given state, receives one update, and is
// judged by the run ID and the pushes that follow. The row also gives the subscription and the
// remembered switch-offs expected afterwards, since these decide what later audits do.
TEST(SecConnMonitorPolicy, Decisions) {
  struct Case {
    const char* name;
    bool on;                 // the connection is running
    secConnStatus sub;       // the last audit's status
    secConnStatus lastUser;  // the user's last switch
    int lastCloud;
    bool currToggleDisabled;  // of the configuration in force (and the holder's flag)
    secConnStatusUpdateTrigger trigger;
    // Whether the update asks for the connection to be on. For audits it says whether the feature
    // is granted at all; DefaultEnabled then decides whether it starts.
    bool enable;
    bool defaultEnabled, toggleDisabled;
    bool changedDiscovery;
    Outcome want;
    // Withdrawing the feature leaves D when the connection was off but N when it was running.
    // User, device and preference updates leave the subscription as it was.
    secConnStatus wantSub;
    // A toggle is remembered only if it had an effect: "user off while on" stores D, but "user off
    // while off" stores nothing. An audit that disables the toggle resets D to N, because the user
    // could no longer undo the switch-off, and the connection starts.
    secConnStatus wantLastUser;
    // Becomes 1 when a refusal stops a running connection and then keeps audits from starting it.
    // The user's own switch-on sets it back to 0.
    int wantLastCloud;
  };
  // Short names that keep the rows narrow. The columns follow the order of the fields in Case.
  const auto E = secConnEnabled;
  const auto D = secConnDisabled;
  const auto N = secConnNone;
  const Case cases[] = {
      // Audits while off.
      {"first audit, default on", false, N, N, 0, false, cloudConfigTrigger, true, true, false,
       false, Outcome::Start, E, N, 0},
      {"first audit, default off", false, N, N, 0, false, cloudConfigTrigger, true, false, false,
       false, Outcome::Push, E, N, 0},
      {"same audit, default off", false, E, N, 0, false, cloudConfigTrigger, true, false, false,
       false, Outcome::Nothing, E, N, 0},
      {"toggle flag flips while off", false, E, N, 0, false, cloudConfigTrigger, true, false, true,
       false, Outcome::Push, E, N, 0},
      {"user switched off, default on", false, E, D, 0, false, cloudConfigTrigger, true, true,
       false, false, Outcome::Nothing, E, D, 0},
      {"user switched off, toggle disabled", false, E, D, 0, false, cloudConfigTrigger, true, true,
       true, false, Outcome::Start, E, N, 0},
      {"controller refused a tunnel", false, E, N, 1, false, cloudConfigTrigger, true, true, false,
       false, Outcome::Nothing, E, N, 1},
      // The withdrawn feature is no longer subscribed; the user's and the controller's last
      // switch-off stand for when it comes back.
      {"feature off while off", false, E, D, 1, false, cloudConfigTrigger, false, false, false,
       false, Outcome::Push, D, D, 1},
      {"feature off, never subscribed", false, N, N, 0, false, cloudConfigTrigger, false, false,
       false, false, Outcome::Nothing, D, N, 0},
      // Audits while on.
      {"same audit while on", true, E, N, 0, false, cloudConfigTrigger, true, true, false, false,
       Outcome::Nothing, E, N, 0},
      {"discovery changed", true, E, N, 0, false, cloudConfigTrigger, true, true, false, true,
       Outcome::Restart, E, N, 0},
      {"toggle flag flips while on", true, E, N, 0, false, cloudConfigTrigger, true, true, true,
       false, Outcome::Push, E, N, 0},
      {"ambiguous configuration", true, E, N, 0, false, cloudConfigTrigger, true, false, true,
       false, Outcome::Stop, E, N, 0},
      {"default off, toggle allowed: stays on", true, E, N, 0, false, cloudConfigTrigger, true,
       false, false, false, Outcome::Nothing, E, N, 0},
      {"feature off while on", true, E, N, 0, false, cloudConfigTrigger, false, false, false, false,
       Outcome::Stop, N, N, 0},
      // The user's toggle.
      {"user off while on", true, E, N, 0, false, userToggleTrigger, false, false, false, false,
       Outcome::Stop, E, D, 0},
      {"user on while off", false, E, D, 1, false, userToggleTrigger, true, false, false, false,
       Outcome::Start, E, E, 0},
      {"user on while on", true, E, N, 0, false, userToggleTrigger, true, false, false, false,
       Outcome::Nothing, E, N, 0},
      {"user off while off", false, E, N, 0, false, userToggleTrigger, false, false, false, false,
       Outcome::Nothing, E, N, 0},
      {"user on, not subscribed", false, N, N, 0, false, userToggleTrigger, true, false, false,
       false, Outcome::Nothing, N, N, 0},
      // The controller's refusal, the device state and the gateway preference.
      {"refusal while on", true, E, N, 0, false, cloudActionTrigger, false, false, false, false,
       Outcome::Stop, E, N, 1},
      {"refusal while off", false, E, N, 0, false, cloudActionTrigger, false, false, false, false,
       Outcome::Nothing, E, N, 0},
      {"deactivation while on", true, E, N, 0, false, deviceStateTrigger, false, false, false,
       false, Outcome::Stop, E, N, 0},
      {"preference while on", true, E, N, 0, false, pagPreferenceTrigger, true, false, false, false,
       Outcome::Restart, E, N, 0},
      {"preference while off", false, E, N, 0, false, pagPreferenceTrigger, true, false, false,
       false, Outcome::Nothing, E, N, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecConnFixture f;
    SecureConnectionConfig curr = Cfg(true, c.currToggleDisabled);
    // A running connection is made with a real audit, so that there is an actual run to stop or
    // restart.
    if (c.on) {
      f.Process(true, cloudConfigTrigger, curr);
      ASSERT_NE(f.sc->currentRunID(), 0u);
    }
    // Set after the start, because handling that audit changes the same fields and would overwrite
    // the row's values.
    f.sc->setSubscriptionStatus(c.sub);
    f.sc->setToggleFlag(c.currToggleDisabled);
    f.sc->setCurrCfg(curr);
    f.sc->lastUserAction = c.lastUser;
    f.sc->lastCloudAction = c.lastCloud;
    // Drops the pushes caused by the setup, so that those counted below belong to the update under
    // test.
    f.Pushes();

    SecureConnectionConfig next = Cfg(c.defaultEnabled, c.toggleDisabled);
    if (c.changedDiscovery) next.V4DiscoveryServerInfo.Ports = {4000};
    // A run ID of 0 means that nothing runs, and each new run gets a different one. Comparing the
    // ID before and after therefore tells a restart from a connection left alone: both are
    // non-zero, but only a restart changes it.
    const uint64_t before = f.sc->currentRunID();
    f.Process(c.enable, c.trigger, next);
    const uint64_t after = f.sc->currentRunID();
    const std::vector<int> pushes = f.Pushes();

    Outcome got = Outcome::Nothing;
    if (before == 0 && after != 0) {
      got = Outcome::Start;
      EXPECT_THAT(pushes, ElementsAre(1));
    } else if (before != 0 && after == 0) {
      got = Outcome::Stop;
      EXPECT_EQ(pushes.size(), 2u);  // disconnecting, disconnected
    } else if (before != after) {
      got = Outcome::Restart;
      // A restart is a full stop followed by a start: disconnecting (3), disconnected (4),
      // connecting (1).
      EXPECT_THAT(pushes, ElementsAre(3, 4, 1));
    } else if (!pushes.empty()) {
      got = Outcome::Push;
      EXPECT_EQ(pushes.size(), 1u);
    }
    EXPECT_STREQ(Name(got), Name(c.want));
    EXPECT_EQ(f.sc->getSubscriptionStatus(), c.wantSub);
    EXPECT_EQ(f.sc->lastUserAction.load(), c.wantLastUser);
    EXPECT_EQ(f.sc->lastCloudAction.load(), c.wantLastCloud);
    // The holder's status must agree with the existence of a run after every decision, including
    // those that change nothing.
    EXPECT_EQ(f.sc->getStatus() == secConnEnabled, after != 0);
  }
}

// The controller's switch-off takes effect while the connection is off: the user can then
// neither switch it on nor list gateways.
TEST(SecConnMonitorPolicy, ControllerSwitchOffWhileOffTakesEffect) {
  SecConnFixture f;
  // Default off, so the feature is subscribed without a run being started.
  f.Process(true, cloudConfigTrigger, Cfg(false));
  ASSERT_TRUE(f.sc->IsSubscribed());
  f.Process(false, cloudConfigTrigger, Cfg(false));
  EXPECT_FALSE(f.sc->IsSubscribed());
  f.Process(true, userToggleTrigger, Cfg(false));
  EXPECT_EQ(f.sc->currentRunID(), 0u);
  ui::KaltoRequest req;
  req.Type = ui::RequestTypePAGList;
  auto ev = f.h->SendJSON(req);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["response"]["type"], 25);
  // The list request is answered without asking the controller.
  EXPECT_TRUE(f.ctl->listReqs.empty());
}

// An audit that withdraws the feature while the connection is off takes the feature away from
// the user, and nothing else: when the controller gives it back, what the user and the
// controller said before still holds.
TEST(SecConnMonitorPolicy, FeatureWithdrawnWhileOffKeepsWhatWasSaidBefore) {
  struct Case {
    const char* name;
    bool toggleDisabled;  // of the configuration before the withdrawal, and after it
    std::function<void(SecConnFixture&)> off;  // how the running connection was switched off
    bool wantStart;                            // at the first audit that gives the feature back
  };
  // Three ways to end the same running connection. The user's switch-off and the controller's
  // refusal are remembered and hold when the feature returns; a stop by the device state leaves no
  // such mark, so the connection starts again.
  const Case cases[] = {
      {"user switched off", false,
       [](SecConnFixture& f) { f.Process(false, userToggleTrigger, {}); }, false},
      {"controller refused with 42", true,
       [](SecConnFixture& f) { f.Process(false, cloudActionTrigger, {}); }, false},
      {"stopped by the device state", false,
       [](SecConnFixture& f) { f.Process(false, deviceStateTrigger, {}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecConnFixture f;
    f.StorePreference({"g1", "edge"});
    f.Process(true, cloudConfigTrigger, Cfg(true, c.toggleDisabled));
    ASSERT_NE(f.sc->currentRunID(), 0u);
    c.off(f);
    ASSERT_EQ(f.sc->currentRunID(), 0u);
    f.Pushes();

    // The withdrawal's configuration would flip every flag if it were applied.
    SecureConnectionConfig off;
    off.ToggleDisabled = !c.toggleDisabled;
    off.PAGSelectionAllowed = false;
    f.Process(false, cloudConfigTrigger, off);
    EXPECT_EQ(f.Pushes().size(), 1u);  // the user interfaces drop the feature's part
    EXPECT_FALSE(f.sc->IsSubscribed());
    EXPECT_EQ(f.sc->IsToggleDisabled(), c.toggleDisabled);
    EXPECT_TRUE(f.sc->isPAGSelectionAllowed());
    // The withdrawal says that gateway selection is not allowed, yet the preference stays. Only an
    // audit that still grants the feature may clear it, as
    // WithdrawnGatewayChoiceClearsThePreferenceWithoutRestart shows.
    EXPECT_EQ(f.h->store->Get().PAGPreference, (UserPAGPreference{"g1", "edge"}));
    // The user cannot switch a withdrawn feature on.
    f.Process(true, userToggleTrigger, {});
    EXPECT_EQ(f.sc->currentRunID(), 0u);

    // The same configuration as before the withdrawal, so any difference in behaviour comes from
    // what was remembered.
    f.Process(true, cloudConfigTrigger, Cfg(true, c.toggleDisabled));
    EXPECT_EQ(f.sc->currentRunID() != 0, c.wantStart);
    EXPECT_TRUE(f.sc->IsSubscribed());
  }
}

// ---- Gateway preference ----

// A preference for the gateway the tunnel already runs to is stored and pushed, and restarts
// nothing.
TEST(SecConnManager, PreferenceForTheAllocatedGatewayRestartsNothing) {
  LogCapture log;
  RunningSecConn r;
  ASSERT_EQ(r.tunnels.Created(), 1u);
  r.tunnels.Emit(0, tunnel::State::TunnelActive, "g1");
  // The event is handled on another thread. Waiting for the pushed gateway name makes sure that g1
  // is known as the allocated gateway before the preference for it is sent; otherwise the request
  // could restart the tunnel.
  ASSERT_TRUE(r.peer->ReadUntil([](const json& e) {
    return IsUpdate(e, 1) &&
           e.value(json::json_pointer("/agentinfo/features/secconn/pag/name"), "") == "gw-g1";
  }));

  ui::KaltoRequest req;
  req.Type = ui::RequestTypePAGPreference;
  req.EndID = 77;
  req.PAGPreference.ID = "g1";
  req.PAGPreference.Type = ui::PAGTypeEdge;
  EXPECT_FALSE(r.h.Send(req).has_value());
  EXPECT_EQ(r.h.store->Get().PAGPreference, (UserPAGPreference{"g1", "edge"}));
  EXPECT_TRUE(r.peer->ReadUntil([](const json& e) { return IsUpdate(e, 7); }));
  EXPECT_THAT(log.Lines("Preferred PAG"),
              ElementsAre("EndID:[77] [SetPAGPreference-Req] Preferred PAG same as current "
                          "allocated PAG."));
  // Checked after the preference push has arrived, so the request has been dealt with by then.
  EXPECT_FALSE(r.Stopped(1));
  EXPECT_EQ(r.tunnels.Created(), 1u);
}

// An audit that withdraws the gateway choice clears a stored preference, running or not, and
// restarts nothing.
TEST(SecConnMonitorPolicy, WithdrawnGatewayChoiceClearsThePreferenceWithoutRestart) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    LogCapture log;
    SecConnFixture f;
    // With on false the feature is granted but not started, which covers a subscribed connection
    // without a run.
    f.Process(true, cloudConfigTrigger, Cfg(on));
    ASSERT_EQ(f.sc->currentRunID() != 0, on);
    f.StorePreference({"g1", "edge"});
    // Empties the queue so that the single push of type 7 expected below can be credited to the
    // second audit.
    f.UpdateTypes();
    const uint64_t run = f.sc->currentRunID();

    SecureConnectionConfig cfg = Cfg(on);
    // The one difference from the first audit, so nothing else can account for the push or the log
    // line.
    cfg.PAGSelectionAllowed = false;
    f.Process(true, cloudConfigTrigger, cfg);
    EXPECT_EQ(f.h->store->Get().PAGPreference, UserPAGPreference{});
    EXPECT_FALSE(f.sc->isPAGSelectionAllowed());
    EXPECT_THAT(f.UpdateTypes(), ElementsAre(7));
    // Holds for both passes: the same run goes on, or the ID stays 0.
    EXPECT_EQ(f.sc->currentRunID(), run);
    EXPECT_THAT(log.Lines("PAGPreference Updated"),
                ElementsAre("[PAGPreferenceDisabled] User:[Test User] PAGPreference Updated. "
                            "[{ID:g1 Type:edge}] -> [{ID: Type:}]"));
  }
}

// ---- Gateway list ----

TEST(SecConnGateways, ListLogLinePrintsEveryRowWithItsFieldNames) {
  LogCapture log;
  SecConnFixture f;
  // Set by hand in place of an audit; without a subscription the list request is turned away
  // before it reaches the controller.
  f.sc->setSubscriptionStatus(secConnEnabled);
  oac::PAGState a;
  a.ID = "g1";
  a.Type = "edge";
  a.Name = "Paris";
  a.Location = "eu-west";
  a.Status = "active";
  a.City = "Paris";
  a.Region = "IDF";
  a.Country = "FR";
  a.Latitude = 48.8566;
  a.Longitude = 2.3522;
  a.ReplicaNumber = 2;
  oac::PAGState b;
  // Leaves most fields empty on purpose. Unlike the rows sent to the user interface, the log line
  // prints each field, with nothing after the colon or with 0.
  b.ID = "g2";
  b.Name = "Oslo";
  b.Longitude = -10.5;
  f.ctl->listReply.List.PAGs = {a, b};
  ui::KaltoRequest req;
  req.Type = ui::RequestTypePAGList;
  req.EndID = 9;
  ASSERT_TRUE(f.h->SendJSON(req));
  // The second request covers the empty list, which must still log its brackets.
  f.ctl->listReply.List.PAGs.clear();
  ASSERT_TRUE(f.h->SendJSON(req));
  EXPECT_THAT(
      log.Lines("PAG List :"),
      ElementsAre("EndID:[9] [GetPAGList-Req] PAG List : {PAGs:[{PAG:{ID:g1 Type:edge} Name:Paris "
                  "Location:eu-west Status:active City:Paris Region:IDF Country:FR "
                  "Latitude:48.8566 Longitude:2.3522 ReplicaNumber:2} {PAG:{ID:g2 Type:} "
                  "Name:Oslo Location: Status: City: Region: Country: Latitude:0 "
                  "Longitude:-10.5 ReplicaNumber:0}]}",
                  "EndID:[9] [GetPAGList-Req] PAG List : {PAGs:[]}"));
}

// ---- Runs, events and the tunnel log ----

// The controller's heartbeat window reaches the handler in nanoseconds; a negative one (the rule
// switched off) passes, one that nanoseconds cannot hold is refused and the handler keeps its
// default.
TEST(SecConnRuns, HeartbeatWindowOutsideNanosecondsIsRefused) {
  // The largest number of whole seconds that fits: 9223372036854775807 / 1000000000 = 9223372036.
  // One second more no longer fits in 64-bit nanoseconds, so kMax passes and kMax + 1 is refused,
  // and likewise on the negative side.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  struct Case {
    int64_t seconds;
    std::chrono::nanoseconds want;
    bool refused;
  };
  const Case cases[] = {
      {300, 300s, false},
      {0, 0ns, false},
      {kMax, std::chrono::seconds(kMax), false},
      {-1, -1s, false},  // the rule switched off, which the tunnel understands
      {-kMax, -std::chrono::seconds(kMax), false},
      {kMax + 1, 0ns, true},
      {-kMax - 1, 0ns, true},
      {std::numeric_limits<int64_t>::max(), 0ns, true},
      {std::numeric_limits<int64_t>::min(), 0ns, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    LogCapture log;
    SecConnFixture f;
    SecureConnectionConfig cfg = Cfg(true);
    cfg.NetworkUnstabilityConfig.HBFailureWindowIntervalSec = c.seconds;
    f.Process(true, cloudConfigTrigger, cfg);
    ASSERT_TRUE(Eventually([&] { return f.tunnels.Created() == 1; }));
    // In the refused rows this is 0ns, the value of a configuration whose window was not set.
    EXPECT_EQ(f.tunnels.Config(0).HBFailureWindowInterval, c.want);
    const auto refused = log.Lines("Refused");
    if (!c.refused) {
      EXPECT_THAT(refused, ::testing::IsEmpty());
      continue;
    }
    EXPECT_THAT(refused, ElementsAre(fmt::format(
                             "Secure Connection Config HBFailureWindowIntervalSec:[{}] Refused: "
                             "not within -9223372036 to 9223372036 seconds. Keeping the default.",
                             c.seconds)));
  }
}

TEST(SecConnRuns, HandlerConfigurationAndTunnelLogLine) {
  SecConnFixture f;
  f.Process(true, cloudConfigTrigger, Cfg(true));
  ASSERT_TRUE(Eventually([&] { return f.tunnels.Created() == 1; }));
  const tunnel::HandlerConfig hc = f.tunnels.Config(0);
  // The first address with the first port from Cfg. The IPv6 address below is empty because Cfg
  // lists no such servers.
  EXPECT_EQ(hc.V4DiscoveryServerAddr, "198.51.100.7:3478");
  EXPECT_EQ(hc.V6DiscoveryServerAddr, "");
  EXPECT_EQ(hc.EnterpriseName, "example");
  EXPECT_EQ(hc.HBFailureWindowInterval, std::chrono::seconds(300));
  // The tunnel calls back through these three, so a handler without one of them could not get its
  // profile or report its state.
  EXPECT_TRUE(hc.PAGInfoGetter && hc.ProfileGetter && hc.EventHandler);
  EXPECT_EQ(hc.Logger, f.tlog);
  // The line is written when the handler is prepared, with the local time at an offset of +05:30
  // followed by the build information from the fixture.
  EXPECT_THAT(f.tlog->Lines(),
              ElementsAre("Local Time:[2023-11-15T03:43:20+05:30] Product:[velmoqiro] "
                          "Version:[1.2.3]"));
}

TEST(SecConnRuns, FailedStartRetriesOnThePeriod) {
  SecConnFixture f;
  // Handlers 1 and 2 fail and handler 3 starts, so the loop below sees exactly two waits.
  f.tunnels.startFn = [](int id) { return id < 3 ? rt::NewError("no tun") : rt::Error(); };
  f.Process(true, cloudConfigTrigger, Cfg(true));
  for (size_t n = 1; n <= 2; n++) {
    ASSERT_TRUE(Eventually([&] { return f.tunnels.Created() == n; }));
    // The clock may be moved only once the run has set its retry timer. An earlier Advance would
    // be lost, and the run would then wait for time that does not come.
    ASSERT_TRUE(f.h->clock.WaitForTimers(1));
    // Four seconds leave the timer pending and one more fires it, which pins the retry period at 5
    // seconds.
    f.h->clock.Advance(4s);
    EXPECT_EQ(f.h->clock.PendingTimers(), 1u);  // not yet
    f.h->clock.Advance(1s);
  }
  ASSERT_TRUE(Eventually([&] { return f.tunnels.Created() == 3; }));
  EXPECT_EQ(f.Pushes(), std::vector<int>{1});  // connecting throughout
  f.Process(false, userToggleTrigger, {});
  // Each failed handler went before the next was made; only the started one was stopped.
  EXPECT_THAT(f.tunnels.Log(), ElementsAre("new1", "start1", "new2", "gone1", "start2", "new3",
                                           "gone2", "start3", "stop3", "gone3"));
}

TEST(SecConnRuns, EventsBecomeUIStatusesAndStaleOnesAreDropped) {
  SecConnFixture f;
  f.Process(true, cloudConfigTrigger, Cfg(true));
  ASSERT_TRUE(Eventually([&] { return f.tunnels.Created() == 1; }));
  EXPECT_EQ(f.Pushes(), std::vector<int>{1});
  f.tunnels.Emit(0, tunnel::State::DiscoveryInProgress);
  f.tunnels.Emit(0, tunnel::State::TunnelActive, "pag-1");
  std::vector<int> got;
  // Events are passed on asynchronously and may arrive in separate polls, so the statuses are
  // gathered across calls instead of being expected from one.
  ASSERT_TRUE(Eventually([&] {
    for (int s : f.Pushes()) got.push_back(s);
    return got.size() >= 2;
  }));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  auto info = f.sc->UIInfo();
  EXPECT_EQ(info.State, ui::SecConnStateConnected);
  EXPECT_EQ(info.PAG.Name, "gw-pag-1");

  // A restart: the old run's late event must not show up in the new run.
  f.Process(true, pagPreferenceTrigger, {});
  ASSERT_TRUE(Eventually([&] { return f.tunnels.Created() == 2; }));
  // The restart pushes its own stop and start, and reading them here keeps them out of what is
  // gathered below.
  EXPECT_EQ(f.Pushes(), (std::vector<int>{3, 4, 1}));
  EXPECT_EQ(f.sc->UIInfo().PAG.Name, "");  // the stop cleared the last event
  // The old run's event is sent first and the new run's after it. If the stale Failed were
  // accepted, its status would be collected beside the expected 5.
  f.tunnels.Emit(0, tunnel::State::Failed);
  f.tunnels.Emit(1, tunnel::State::AlreadyInEnterpriseNetwork);
  got.clear();
  ASSERT_TRUE(Eventually([&] {
    for (int s : f.Pushes()) got.push_back(s);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<int>{5});
  EXPECT_EQ(f.sc->UIInfo().State, ui::SecConnStateAlreadyInNetwork);
}

// A stop that gave up waiting leaves its run behind; no new handler starts beside it.
TEST(SecConnRuns, NeverTwoHandlers) {
  SecConnFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The first handler's start blocks until release is set, which keeps run 1 alive past the stop
  // bound. Later handlers start at once.
  f.tunnels.startFn = [&](int id) {
    if (id == 1) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    return rt::Error();
  };
  f.Process(true, cloudConfigTrigger, Cfg(true));
  // "start1" is logged before the callback is called, so two entries mean that the run has reached
  // its start.
  ASSERT_TRUE(Eventually([&] { return f.tunnels.Log().size() == 2; }));  // new1, start1 (held)
  f.Process(false, userToggleTrigger, {});  // gives up after the (short) stop bound
  EXPECT_TRUE(f.sc->hasLingeringRun());
  EXPECT_EQ(f.sc->getStatus(), secConnDisabled);
  // The two views differ on purpose: the connection counts as disabled for decisions, while the
  // user still sees "disconnecting" until the old run has really ended.
  EXPECT_EQ(f.sc->getUIStatus(), ui::SecConnStatusDisconnecting);

  // Needs a thread of its own because the next Process call blocks the test's thread until run 1
  // ends. The 50 ms let that call begin waiting first, and stay well below the stop bound of 200
  // ms.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  });
  f.Process(true, userToggleTrigger, {});  // waits for the old run, finishes it, then starts
  releaser.join();
  EXPECT_FALSE(f.sc->hasLingeringRun());
  ASSERT_TRUE(Eventually([&] { return f.tunnels.Created() == 2; }));
  // One copy of the log is searched for both entries, so the iterators can be compared: "stop1"
  // has to come before "new2".
  const auto log = f.tunnels.Log();
  const auto stop1 = std::find(log.begin(), log.end(), "stop1");
  const auto new2 = std::find(log.begin(), log.end(), "new2");
  ASSERT_NE(stop1, log.end());
  ASSERT_NE(new2, log.end());
  EXPECT_LT(stop1, new2);
}

// ---- Through the manager ----

TEST(SecConnManager, AuditStartsAndDeactivationStops) {
  auto sctl = std::make_shared<FakeSecConnController>();
  // Only the gateway list is served by this fake; the other getters stay as the harness sets them.
  RunningSecConn r([&](ManagerOpts& o) { o.pagListFetcher = sctl; });
  ASSERT_EQ(r.tunnels.Created(), 1u);
  Harness& h = r.h;
  FakeTunnels& tunnels = r.tunnels;
  auto& peer = r.peer;
  // Waits for the first status push, which must say connecting (1), since no tunnel event has been
  // sent.
  auto ev = peer->ReadUntil([](const json& e) { return IsUpdate(e, 1); });
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["agentinfo"]["features"]["secconn"]["status"], 1);

  // The gateway list with its "Auto" row.
  oac::PAGState g;
  g.ID = "g1";
  g.Name = "Paris";
  g.Status = "active";
  sctl->listReply.List.PAGs = {g};
  ui::KaltoRequest req;
  req.Type = ui::RequestTypePAGList;
  auto list = h.SendJSON(req);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["response"]["pag_listing"]["pags"].dump(),
            R"([{"name":"Auto","status":1},{"id":"g1","name":"Paris","status":1}])");

  // A preference restarts the tunnel; the same one again changes nothing.
  req = {};
  req.Type = ui::RequestTypePAGPreference;
  req.PAGPreference.ID = "g1";
  req.PAGPreference.Type = ui::PAGTypeEdge;
  EXPECT_FALSE(h.Send(req).has_value());
  ASSERT_TRUE(Eventually([&] { return tunnels.Created() == 2; }));
  EXPECT_EQ(h.store->Get().PAGPreference, (UserPAGPreference{"g1", "edge"}));
  // By now the stored preference equals the requested one, so this takes the path that changes
  // nothing, and the handler count stays at 2.
  EXPECT_FALSE(h.Send(req).has_value());
  EXPECT_EQ(tunnels.Created(), 2u);

  ASSERT_FALSE(h.Deactivate("").has_value());
  ASSERT_TRUE(Eventually([&] { return h.store->deletes.load() == 1; }));
  // The handler made by the preference restart is the one running at this point, so it is the
  // second that has to be stopped.
  EXPECT_TRUE(r.Stopped(2));
}

// Code 42 on a getter switches the connection off; audits do not switch it on again until the
// user does.
TEST(SecConnManager, RefusedTunnelStaysOffUntilTheUserSwitchesOn) {
  auto sctl = std::make_shared<FakeSecConnController>();
  sctl->profileErr = common::NewControllerError(42, "Restricted tunnel not allowed");
  RunningSecConn running([&](ManagerOpts& o) { o.secconnProfileGetter = sctl; });
  ASSERT_EQ(running.tunnels.Created(), 1u);
  Harness& h = running.h;
  FakeTunnels& tunnels = running.tunnels;
  // Taken from the handler's own configuration, so the refusal travels the same way as when a
  // tunnel asks for its profile.
  auto profile = tunnels.Config(0).ProfileGetter;
  auto r = profile->GetProfile(h.Ctx(), {}, {}, false, false);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(Eventually([&] { return running.Stopped(1); }));
  // The next audit keeps it off.
  const size_t audits = h.ctl->AuditCount();
  // As in the retry test, the audit timer has to be set before the clock is advanced, or the 300
  // seconds would pass unnoticed.
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.clock.Advance(300s);
  ASSERT_TRUE(Eventually([&] { return h.ctl->AuditCount() > audits; }));
  ui::KaltoRequest req;
  req.Type = ui::RequestTypeSecConnToggle;
  req.EnableSecConn = true;
  // That audit still enables the feature by default, yet no second handler exists until the user's
  // request is sent on the next line.
  EXPECT_EQ(tunnels.Created(), 1u);
  EXPECT_FALSE(h.Send(req).has_value());
  // The user's switch-on clears the remembered refusal, as in the "user on while off" row of the
  // Decisions table, and a new handler is made.
  EXPECT_TRUE(Eventually([&] { return tunnels.Created() == 2; }));
}

}  // namespace
}  // namespace zeltagent::testing
