/*
 * Keeps a tunnel session going by running one attempt after another until it is stopped. The run
 * loop owns a thread per attempt and waits for its result, a retry timer, a gateway change or
 * cancellation. An attempt goes through discovery, gateway info, a reachability check and the
 * profile, then builds the adapter, ESP session, subnets manager and heartbeat, and lasts until
 * the ESP session or the heartbeat ends or it is cancelled. The steps pass their results on in
 * `cur`, which the run loop reads only after joining the attempt's thread, so two attempts must
 * not overlap.
 */
#include "tunnel/handler/handler.h"

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "tunnel/common/utils/duration.h"
#include "tunnel/common/utils/prefix.h"
#include "tunnel/common/utils/values.h"
#include "tunnel/common/utils/wait.h"
#include "tunnel/discovery/client.h"
#include "tunnel/handler/texts.h"
#include "tunnel/heartbeat/client.h"
#include "tunnel/keys.h"
#include "tunnel/network/monitor.h"
#include "tunnel/network/routes.h"
#include "tunnel/stability.h"
#include "tunnel/subnets/subnets.h"

namespace tunnel {

using common::utils::FuncWait;
using common::utils::WaitForFunc;
using common::utils::WaitForFuncError;

// A function-local static gives one shared value, built on first use. setupSession returns it
// unwrapped when the profile asks for no tunnel, and the run loop recognises it with rt::Is to end
// the attempt without reporting a failure.
const rt::Error& errAlreadyInEnterpriseNetwork() {
  static const rt::Error e = rt::NewError("already in enterprise network");
  return e;
}

namespace {

// The longest heartbeat failure window the tunnel takes: the window's times plus the interval
// must stay far inside the clock's range, and a window of days says nothing about the network.
constexpr std::chrono::nanoseconds kMaxHBFailureWindowInterval = std::chrono::hours(24);

// The heartbeat client as the session uses it.
class HBClientSession final : public HeartbeatSession {
 public:
  // The parameters arrive by value, so the seed callback can be moved out of them. The clock is
  // passed on as a plain pointer and has to outlive this object.
  HBClientSession(HeartbeatParams p, const HandlerOptions& o, rt::Clock& clock)
      : client_(p.Local, p.Remote, o.HeartbeatTimeout, o.PingInterval, o.SessionLogInterval,
                std::make_shared<heartbeat::MsgData>(p.DeviceUID, p.SeedID, p.PeerDeviceUID,
                                                     p.PeerSeedID),
                std::move(p.OnNewSeed), p.Logger, Opts(clock, p.Device)) {}
  static heartbeat::Options Opts(rt::Clock& clock, int device) {
    heartbeat::Options o;
    o.clock = &clock;
    o.device = device;
    return o;
  }
  rt::Error Start() override { return client_.Start(); }
  rt::Error Stop() override { return client_.Stop(); }
  rt::Error Wait() override { return client_.Wait(); }
  rt::Chan<rt::SysTime> TunnelUpEvent() const override { return client_.TunnelUpEvent(); }

 private:
  heartbeat::Client client_;
};

// The ESP session as the key rotation sees it.
class ESPUpdater final : public SAParamsUpdater {
 public:
  // Holds a bare reference, so the updater must go before the session it points to; releaseSession
  // resets espUpdater ahead of espSession. The heartbeat's new-seed callback is built on this
  // object, which is why the heartbeat goes earlier still.
  explicit ESPUpdater(esp::Session& s) : s_(s) {}
  rt::Error UpdateSAParams(const esp::CombinedSAParamsConfig& cfg) override {
    return s_.UpdateSAParams(cfg);
  }

 private:
  esp::Session& s_;
};

}  // namespace

// What the current attempt has produced so far; reset as a whole when the attempt ends.
struct currentSessionInfo {
  std::optional<discovery::CombinedInfo> discInfo;
  std::optional<InitialPAGInfo> initialPAGInfo;
  std::optional<pagReachabilityInfo> reachability;
  std::optional<Profile> profile;
  // Assigning a fresh struct over this one replaces the members in declaration order, so the
  // adapter would go before the ESP session that was given a reference to it. releaseSession
  // therefore empties these pointers itself before the reset happens.
  std::unique_ptr<network::TunnelInterface> tunIntf;
  std::unique_ptr<esp::Session> espSession;
  std::unique_ptr<ESPUpdater> espUpdater;
  std::unique_ptr<subnets::Manager> subnetsManager;
  std::unique_ptr<HeartbeatSession> hbClient;
  // Stays at its zero value until the heartbeat reports the tunnel up, so events sent while the
  // session is still being built carry no real up time.
  rt::SysTime upTime{};
};

struct Handler::Impl {
  HandlerConfig cfg;
  HandlerOptions opts;
  std::shared_ptr<common::Logger> logger;
  rt::Clock* clock;
  network::Host* host;
  std::shared_ptr<KeyReader> keyReader;
  std::unique_ptr<networkStabilityParams> stability;
  std::unique_ptr<network::platformDNSHandler> dns;
  currentSessionInfo cur;

  // The monitor is given this channel to report on and the run loop reads it. A closed channel is
  // taken as the end of the reports, not as a change.
  rt::Chan<network::BestRouterGatewaysUpdateEvent> gatewayEvent{5};
  std::unique_ptr<network::BestRouterGatewaysChangeMonitor> gatewayMonitor;
  // Nothing is sent on it: the run loop closes it on its way out, and a closed channel is ready
  // for whoever waits in Stop.
  rt::Chan<rt::Empty> stopDone{0};
  rt::CancelFunc cancel;
  std::thread runTask;
  // Set only once the gateway monitor has started, and not cleared again. After a failed Start the
  // handler can be started anew; after a Stop, a further Start returns at once and does nothing.
  // Both flags are plain bools, so Start, Stop and the destructor must not run at the same time on
  // different threads.
  bool started = false;
  bool stopped = false;

  // Fills every collaborator the caller left empty with the real one, so later code can call them
  // without checking. The default heartbeat factory captures `this`, so an Impl must stay at one
  // address; Handler keeps it behind a unique_ptr.
  explicit Impl(HandlerConfig c, HandlerOptions o);

  // Events.
  void callEventHandler(State s);
  Event newEvent(State s) const;

  // Run loop.
  void run(const rt::Context& runCtx);

  // One attempt and its steps.
  rt::Error setupSession(const rt::Context& ctx);
  rt::Error doDiscovery(const rt::Context& ctx);
  void checkDefaultRoute();
  rt::Error getPAGInfo(const rt::Context& ctx);
  void checkPAGReachability(const rt::Context& ctx);
  bool directlyConnectedToPAG() const;
  rt::Error sendDummyPacketsAndGetProfile(const rt::Context& ctx,
                                          std::vector<FuncWait<rt::Empty>>& leftover);
  rt::Error getProfile(const rt::Context& ctx);
  rt::Error createAndRunSession(const rt::Context& ctx);
  // The one way the session's objects go, on every way out of createAndRunSession.
  void releaseSession(std::vector<FuncWait<rt::Error>>& waits);
  rt::Error createAndStartESPSession();
  rt::Error createAndStartHeartBeatClient();
  rt::Error runSession(const rt::Context& ctx, std::vector<FuncWait<rt::Error>>& waits);
  rt::Error setDNSConfig();
};

Handler::Impl::Impl(HandlerConfig c, HandlerOptions o) : cfg(std::move(c)), opts(std::move(o)) {
  logger = cfg.Logger ? cfg.Logger : std::make_shared<common::NullLogger>();
  if (!cfg.EventHandler) cfg.EventHandler = [](const Event&) {};
  clock = opts.Clock != nullptr ? opts.Clock : &rt::SystemClock();
  host = opts.Host != nullptr ? opts.Host : &network::SystemHost();
  keyReader = cfg.KeyReader ? cfg.KeyReader : SystemKeyReader();
  // A negative interval is valid: it switches the window's rule off.
  if (cfg.HBFailureWindowInterval > kMaxHBFailureWindowInterval) {
    // The test is strict: exactly 24 hours is accepted, while 25 hours is logged and replaced by
    // zero before the stability parameters are built from it.
    logger->Errorf(texts::kHBFailureWindowIntervalRefused,
                   common::utils::DurationString(cfg.HBFailureWindowInterval),
                   common::utils::DurationString(kMaxHBFailureWindowInterval));
    cfg.HBFailureWindowInterval = std::chrono::nanoseconds(0);  // the default
  }
  stability =
      newNetworkStabilityParams(cfg.ConsecutiveDiscoveryFailures, cfg.ConsecutiveGetPAGInfoFailures,
                                cfg.ConsecutiveGetProfileFailures, cfg.HBFailureWindowInterval,
                                cfg.HBFailureWindowThreshold, *clock);

  if (!opts.Discover) {
    discovery::Options dopts;
    dopts.host = host;
    dopts.logger = logger;
    auto client = std::make_shared<discovery::Client>(
        cfg.V4DiscoveryServerAddr, cfg.V6DiscoveryServerAddr, cfg.SourcePort, dopts);
    opts.Discover = [client](const rt::Context& ctx) { return client->Discover(ctx); };
  }
  // One client serves both calls. If the caller supplied just one of them, the client is still
  // created for the other, and the supplied one is left as it is.
  if (!opts.CheckReachability || !opts.SendDummyPackets) {
    PAGClientOptions popts;
    popts.clock = clock;
    auto pag = std::make_shared<pagClient>(cfg.EnterpriseName, logger, popts);
    if (!opts.CheckReachability) {
      opts.CheckReachability = [pag](const rt::Context& ctx, const std::string& url) {
        return pag->checkReachability(ctx, url);
      };
    }
    if (!opts.SendDummyPackets) {
      opts.SendDummyPackets = [pag](const rt::Context& ctx, const discovery::CombinedInfo& d,
                                    const PAGInfo& p) { pag->sendDummyPackets(ctx, d, p); };
    }
  }
  // Must come before the two factories below: each copies its part of DataPath into its closure,
  // so a switch applied later would not reach the adapter or the ESP session.
  opts.DataPath = DataPathFromEnv(opts.DataPath);
  if (!opts.NewTunnelInterface) {
    network::TunOptions topts;
    topts.offloads = opts.DataPath.TunOffloads;
    opts.NewTunnelInterface = [topts](std::string_view name, const netaddr::Prefix& addr,
                                      int64_t mtu) {
      return network::newTunnelInterface(name, addr, mtu, topts);
    };
  }
  if (!opts.NewESPSession) {
    opts.NewESPSession = [sopts = opts.DataPath.Session](
                             const netaddr::AddrPort& src, const netaddr::AddrPort& dst,
                             network::TunnelInterface& tun, const esp::CombinedSAParamsConfig& c,
                             std::shared_ptr<common::Logger> l, bool dumpIn, bool dumpOut) {
      return esp::NewSession(src, dst, tun, c, std::move(l), dumpIn, dumpOut, sopts);
    };
  }
  if (!opts.NewHeartbeat) {
    opts.NewHeartbeat = [this](HeartbeatParams p) -> std::unique_ptr<HeartbeatSession> {
      return std::make_unique<HBClientSession>(std::move(p), opts, *clock);
    };
  }
  dns = opts.NewDNSHandler ? opts.NewDNSHandler() : network::NewPlatformDNSHandler();
  gatewayMonitor = network::NewBestRouterGatewaysChangeMonitor(
      logger.get(), network::IPVersion::kUnspecified, gatewayEvent, *host);
}

// ---- Events ----

Event Handler::Impl::newEvent(State s) const {
  // The event is filled from whatever the attempt has so far. While the gateway info is being
  // fetched there is discovery data but no PAGInfo, so the WAN details stay empty; from the
  // reachability check on they are set; the gateway and session details appear once the profile is
  // in.
  Event e;
  e.State = s;
  e.NetworkStabilityInfo.Offline = stability->offline;
  e.NetworkStabilityInfo.Unstable = stability->isUnstableNetwork();

  const PAGInfo* pag = nullptr;
  // The profile's PAGInfo wins over the initial one as soon as it exists. The choice between the
  // IPv6 and IPv4 discovery results below depends on it, so the reported WAN addresses can change
  // between two events of one attempt.
  if (cur.profile) {
    pag = &cur.profile->PAGInfo;
  } else if (cur.initialPAGInfo) {
    pag = &cur.initialPAGInfo->PAGInfo;
  }
  if (cur.discInfo && pag != nullptr) {
    const discovery::Info& info =
        useIPv6ForESP(*cur.discInfo, *pag) ? cur.discInfo->InfoV6 : cur.discInfo->InfoV4;
    e.LocalWANDetails.PrivateAddrPort = info.PrivateAddrPort;
    e.LocalWANDetails.PublicAddrPort = info.PublicAddrPort;
    e.LocalWANDetails.InterfaceName = info.Interface.Name;
  }
  if (cur.profile) {
    const Profile& p = *cur.profile;
    e.PAGDetails.DeviceUID = p.PAGInfo.DeviceUID;
    e.PAGDetails.DisplayName = p.PAGInfo.DisplayName;
    e.PAGDetails.ESPAddressPort = p.getPeerESPAddrPort();
    e.PAGDetails.TryMeURL = p.PAGInfo.TryMeURL;
    e.SessionDetails.TunnelIP = p.LocalInfo.TunnelIntfInfo.Address.Addr();
    e.SessionDetails.FullTunnelEnabled = p.RoutingInfo.RoutesInfo.EnableFullTunnel;
    e.SessionDetails.TunnelUpTime = cur.upTime;
  }
  return e;
}

// Runs the caller's handler on the current thread: Start's caller for Initialised, the run loop
// for Failed, the attempt's thread for the rest. These do not overlap, because Initialised comes
// before the run loop's thread and Failed after the attempt is joined. A handler that blocks holds
// up that thread, and with it the attempt or the loop.
void Handler::Impl::callEventHandler(State s) {
  logger->Infof(texts::kStateUpdate, String(s));
  cfg.EventHandler(newEvent(s));
}

// ---- Setup steps ----

void Handler::Impl::checkDefaultRoute() {
  // When the check itself fails, the offline flag keeps its earlier value: not knowing is not
  // treated as being offline.
  auto present = network::IsDefaultRoutePresent(*host);
  if (!present) {
    logger->Errorf(texts::kDefaultRouteCheckError, present.error().text());
    return;
  }
  stability->offline = !*present;
  if (stability->offline) logger->Info(texts::kDefaultRouteNotFound);
}

// The timeout covers the discovery call alone; the rest of the attempt runs on the outer context.
// A failure raises the consecutive count and looks for a default route, to tell being offline from
// a server that does not answer. A success clears both the count and the offline flag.
rt::Error Handler::Impl::doDiscovery(const rt::Context& ctx) {
  callEventHandler(State::DiscoveryInProgress);
  auto [dctx, dcancel] = rt::WithTimeout(ctx, opts.DiscoveryTimeout);
  auto info = opts.Discover(dctx);
  dcancel();
  if (!info) {
    checkDefaultRoute();
    stability->consecutiveDiscoveryFailures.count++;
    return rt::Errorf(texts::kDiscover, info.error());
  }
  logger->Infof(texts::kDiscoveryInfo, info->String());
  cur.discInfo = std::move(*info);
  stability->consecutiveDiscoveryFailures.count = 0;
  stability->offline = false;
  return {};
}

// Needs cur.discInfo, so it has to follow a successful doDiscovery. Its failure count is separate
// from discovery's and returns to zero on the first success: two failures and a success leave 0,
// not 2.
rt::Error Handler::Impl::getPAGInfo(const rt::Context& ctx) {
  callEventHandler(State::FetchingPAGInfo);
  auto info = cfg.PAGInfoGetter->GetPAGInfo(ctx, *cur.discInfo);
  if (!info) {
    stability->consecutiveGetPAGInfoFailures.count++;
    return rt::Errorf(texts::kGetPAGInfo, info.error());
  }
  logger->Infof(texts::kInitialPAGInfo, info->String(), cfg.EnterpriseName);
  cur.initialPAGInfo = std::move(*info);
  stability->consecutiveGetPAGInfoFailures.count = 0;
  return {};
}

// True when the source address the other side saw is the device's own private IPv4 address, which
// means nothing on the way rewrote it. The validity test matters because two unset addresses could
// otherwise compare equal and pass for a direct connection.
bool Handler::Impl::directlyConnectedToPAG() const {
  if (!cur.reachability || !cur.reachability->reachable || !cur.discInfo) return false;
  return cur.reachability->srcIPSeenByPAG.IsValid() &&
         cur.reachability->srcIPSeenByPAG == cur.discInfo->InfoV4.PrivateAddrPort.Addr();
}

// Returns nothing because an unreachable gateway does not end the attempt; the result is only
// passed on to the profile request. On an error a default value is stored, so that the log line
// below can dereference the optional.
void Handler::Impl::checkPAGReachability(const rt::Context& ctx) {
  callEventHandler(State::CheckingPAGReachability);
  auto r = opts.CheckReachability(ctx, cur.initialPAGInfo->RUPagURL);
  if (!r) {
    logger->Errorf(texts::kPAGCheckError, r.error().text());
    cur.reachability = pagReachabilityInfo{};
  } else {
    cur.reachability = *r;
  }
  logger->Infof(texts::kReachability, cur.reachability->String(), directlyConnectedToPAG());
}

// Makes a new key pair for each attempt. A failure to make it returns before the request and
// leaves the profile failure count alone, since that count is about the network and not about the
// local key source.
rt::Error Handler::Impl::getProfile(const rt::Context& ctx) {
  callEventHandler(State::FetchingConnectionProfile);
  auto kp = newKeyPair(*keyReader);
  if (!kp) return rt::Errorf(texts::kNewKeyPair, kp.error());
  const bool reachable = cur.reachability && cur.reachability->reachable;
  const bool direct = directlyConnectedToPAG();
  SeedData localSeed = newLocalSeed(*kp, *clock);
  auto profile = cfg.ProfileGetter->GetProfile(ctx, *cur.discInfo, localSeed, reachable, direct);
  if (!profile) {
    stability->consecutiveGetProfileFailures.count++;
    return rt::Errorf(texts::kGetProfile, profile.error());
  }
  profile->LocalInfo.discoveryInfo = *cur.discInfo;
  // The getter is handed only the local seed, so the key pair is added to the profile here.
  // createAndStartESPSession later derives the tunnel keys from this SeedInfo and would lack the
  // pair without it.
  profile->SeedInfo.keyPair = *kp;
  logger->Infof(texts::kTunnelProfile, profile->String());
  cur.profile = std::move(*profile);
  stability->consecutiveGetProfileFailures.count = 0;
  return {};
}

// Sends the dummy packets on a second thread while this one fetches the profile, and stops them
// once the profile call returns. The caller owns `leftover`, so on every way out the task's handle
// outlives this method and is dealt with at the end of setupSession.
rt::Error Handler::Impl::sendDummyPacketsAndGetProfile(const rt::Context& ctx,
                                                       std::vector<FuncWait<rt::Empty>>& leftover) {
  auto [natCtx, natCancel] = rt::WithCancel(ctx);
  // The NAT task works on copies only; nothing of the attempt is shared with it.
  discovery::CombinedInfo disc = *cur.discInfo;
  PAGInfo pag = cur.initialPAGInfo->PAGInfo;
  auto nat =
      WaitForFunc([this, natCtx = natCtx, disc, pag] { opts.SendDummyPackets(natCtx, disc, pag); });
  if (rt::Error err = getProfile(ctx)) {
    natCancel();
    // It ends by itself; the attempt does not wait for it here.
    leftover.push_back(std::move(nat));
    return rt::Errorf(texts::kGetProfile, err);
  }
  natCancel();
  // The ESP session binds the same address and port: the NAT socket must be gone first.
  rt::Error ctxErr;
  // Waits for the task to finish, not just for it to be told to. If the attempt is cancelled
  // first, the context's error goes back to the caller and no ESP session is created, so the port
  // is not contended for.
  rt::Select()
      .Recv(nat.C(), [](std::optional<rt::Empty>) {})
      .Done(ctx, [&] { ctxErr = ctx.Err(); })
      .Wait();
  leftover.push_back(std::move(nat));
  return ctxErr;
}

// Runs one attempt from start to end and returns when the session is over, not when it is up. A
// nil error means the session ended without one; the run loop then retries without sending a
// Failed event.
rt::Error Handler::Impl::setupSession(const rt::Context& ctx) {
  std::vector<FuncWait<rt::Empty>> leftover;  // joined last, after everything is released
  // Declared after `leftover`, so it is destroyed before it. The reset also comes before the
  // result reaches the run loop, so a Failed event carries the stability information but no
  // gateway or session details.
  struct Reset {
    Impl* self;
    ~Reset() { self->cur = currentSessionInfo{}; }
  } reset{this};

  if (rt::Error err = doDiscovery(ctx)) return rt::Errorf(texts::kDiscover, err);
  if (rt::Error err = getPAGInfo(ctx)) return rt::Errorf(texts::kGetPAGInfo, err);
  checkPAGReachability(ctx);
  if (rt::Error err = sendDummyPacketsAndGetProfile(ctx, leftover)) {
    return rt::Errorf(texts::kDummyAndProfile, err);
  }
  if (!cur.profile->CreateTunnel) {
    logger->Info(texts::kNoTunnel);
    callEventHandler(State::AlreadyInEnterpriseNetwork);
    return errAlreadyInEnterpriseNetwork();
  }
  logger->Info(texts::kTunnel);
  if (rt::Error err = createAndRunSession(ctx)) return rt::Errorf(texts::kCreateAndRun, err);
  return {};
}

// Needs cur.tunIntf and cur.profile. The session goes into `cur` only after Start succeeds; on a
// failure the local pointer destroys it at return, and releaseSession finds no ESP session to
// stop.
rt::Error Handler::Impl::createAndStartESPSession() {
  callEventHandler(State::TunnelSessionCreationInitiated);
  Profile& p = *cur.profile;
  auto k = genTunnelKeys(p.SeedInfo);
  if (!k) return rt::Errorf(texts::kGenKeys, k.error());
  const netaddr::AddrPort local = p.getLocalESPAddrPort();
  const netaddr::AddrPort peer = p.getPeerESPAddrPort();
  auto spi = generateSPI(p.SeedInfo);
  if (!spi) return spi.error();
  auto session = opts.NewESPSession(local, peer, *cur.tunIntf,
                                    saParams(*k, *spi, p.SeedInfo.EncryptionAlgorithm), logger,
                                    cfg.DumpIngressPacketMeta, cfg.DumpEgressPacketMeta);
  if (!session) return rt::Errorf(texts::kNewESP, session.error());
  logger->Infof(texts::kStartingESP, local.String(), peer.String(), *spi);
  if (rt::Error err = (*session)->Start()) return rt::Errorf(texts::kESPStart, err);
  cur.espSession = std::move(*session);
  cur.espUpdater = std::make_unique<ESPUpdater>(*cur.espSession);
  logger->Info(texts::kESPStarted);
  return {};
}

// Comes last of the session's parts because it needs two earlier ones: the adapter for its
// interface index and the ESP updater for key rotation. As with the ESP session, a client whose
// Start fails is not put into `cur`.
rt::Error Handler::Impl::createAndStartHeartBeatClient() {
  callEventHandler(State::TunnelHBSessionInitiated);
  Profile& p = *cur.profile;
  HeartbeatParams hp;
  hp.Local = netaddr::AddrPort(p.LocalInfo.TunnelIntfInfo.Address.Addr(), opts.HeartbeatPort);
  hp.Remote = p.PAGInfo.HBAddrPort;
  // The heartbeat reads only what comes through the adapter; without its index it would read
  // what any interface delivers.
  auto index = cur.tunIntf->Index();
  if (!index) return rt::Errorf(texts::kHBStart, index.error());
  hp.Device = *index;
  hp.DeviceUID = p.LocalInfo.DeviceUID;
  hp.SeedID = p.SeedInfo.LocalSeed.ID;
  hp.PeerDeviceUID = p.PAGInfo.DeviceUID;
  hp.PeerSeedID = p.SeedInfo.PeerSeed.ID;
  // Ties a new seed from the heartbeat to the running ESP session: the handler is given the
  // updater, which forwards the new parameters to UpdateSAParams, so keys can change without
  // rebuilding the tunnel.
  hp.OnNewSeed = getKeyRotationHandler(p, *cur.espUpdater);
  hp.Logger = logger;
  auto hb = opts.NewHeartbeat(std::move(hp));
  if (rt::Error err = hb->Start()) return rt::Errorf(texts::kHBStart, err);
  cur.hbClient = std::move(hb);
  logger->Info(texts::kHBStarted);
  return {};
}

// Builds the parts in order of need: the adapter, the ESP session that runs on it, the subnets
// manager that routes into it, then the heartbeat. `waits` is declared before the release guard
// and so is still alive when the guard's destructor joins it.
rt::Error Handler::Impl::createAndRunSession(const rt::Context& ctx) {
  // Every way out of here, early or not, goes through the one release below: the session's
  // objects must go in an order that `cur`'s reset would not keep.
  std::vector<FuncWait<rt::Error>> waits;
  struct Release {
    Impl* self;
    std::vector<FuncWait<rt::Error>>* waits;
    ~Release() { self->releaseSession(*waits); }
  } release{this, &waits};

  Profile& p = *cur.profile;
  callEventHandler(State::TunnelInterfaceCreationInitiated);
  auto mtu = p.getMTU();
  if (!mtu) return rt::Errorf(texts::kNewTun, rt::Errorf(texts::kNewTun, mtu.error()));
  auto tun = opts.NewTunnelInterface(p.LocalInfo.TunnelIntfInfo.Name,
                                     p.LocalInfo.TunnelIntfInfo.Address, *mtu);
  if (!tun) return rt::Errorf(texts::kNewTun, rt::Errorf(texts::kNewTun, tun.error()));
  cur.tunIntf = std::move(*tun);

  if (rt::Error err = createAndStartESPSession()) return rt::Errorf(texts::kCreateESP, err);

  subnets::ManagerConfig sc;
  sc.Gateway = cur.discInfo->InfoV4.Gateway;
  // A borrowed pointer: the manager must be gone before the adapter, an order releaseSession
  // keeps.
  sc.TunIntf = cur.tunIntf.get();
  sc.PeerESPAddr = p.getPeerESPAddrPort().Addr();
  const RoutesInfo& ri = p.RoutingInfo.RoutesInfo;
  sc.Routing = subnets::RoutingInfo{
      ri.EnableFullTunnel, ri.InclusionSubnets, ri.ForcedInclusionSubnets, ri.ExclusionSubnets,
      ri.InclusionFQDNs,   ri.ExclusionFQDNs,   ri.AllowLocalRouteConflict};
  sc.LogSubnetsUpdates = cfg.LogSubnetsUpdates;
  sc.Logger = logger;
  sc.Host = host;
  sc.Resolver = opts.Resolver;
  sc.Clock = clock;
  sc.UpdatePeriod = opts.SubnetsUpdatePeriod;
  auto mgr = subnets::Manager::NewManager(std::move(sc));
  if (!mgr) {
    return rt::Errorf(texts::kNewSubnetsManager, rt::Errorf(texts::kNewSubnetManager, mgr.error()));
  }
  cur.subnetsManager = std::move(*mgr);
  cur.subnetsManager->Start();

  // The heartbeat's peer gets its own inclusion subnet before the client starts, so the first
  // heartbeat already has its route through the adapter. This does not depend on the profile's own
  // inclusion list.
  const netaddr::Prefix hbPrefix = common::utils::NetIPAddrToPrefix(p.PAGInfo.HBAddrPort.Addr());
  if (rt::Error err = cur.subnetsManager->AddInclusionSubnet(hbPrefix)) {
    return rt::Errorf(texts::kHBRouteAdd, rt::Errorf(texts::kAddHBRoute, err));
  }

  if (rt::Error err = createAndStartHeartBeatClient()) return rt::Errorf(texts::kCreateHB, err);

  return runSession(ctx, waits);
}

// May find only some of the parts, as a failure can come after any step, hence the null checks. If
// runSession was not reached, `waits` is empty and the join loop does nothing.
void Handler::Impl::releaseSession(std::vector<FuncWait<rt::Error>>& waits) {
  auto& c = cur;
  // Stop everything, so that every wait ends.
  if (c.hbClient) (void)c.hbClient->Stop();
  if (c.subnetsManager) c.subnetsManager->Stop();
  if (c.espSession) (void)c.espSession->Stop();
  // The session's adapter reader wakes only when the adapter closes.
  if (c.tunIntf) (void)c.tunIntf->Close();
  // The wait tasks hold raw pointers to the ESP session and the heartbeat, so they must have ended
  // before either object is destroyed below.
  for (auto& w : waits) w.Join();
  // Destroyed in reverse order of creation: the ESP session joins its adapter reader, which
  // has seen the adapter close, and only then may the adapter go.
  c.hbClient.reset();
  c.subnetsManager.reset();
  c.espUpdater.reset();
  c.espSession.reset();
  c.tunIntf.reset();
}

// Gives each DNS server a route into the tunnel before the system is told to use it, so queries do
// not start out on another path. Duplicates go first: servers A, B, A lead to two subnets, A and
// B.
rt::Error Handler::Impl::setDNSConfig() {
  const DNSInfo& d = cur.profile->RoutingInfo.DNSInfo;
  network::DNSConfig dc;
  dc.Servers = common::utils::RemoveOrderedDuplicates(d.DNSServers);
  for (const auto& s : dc.Servers) {
    if (rt::Error err =
            cur.subnetsManager->AddInclusionSubnet(common::utils::NetIPAddrToPrefix(s))) {
      return rt::Errorf(texts::kAddDNSSubnet, s.String(), err);
    }
  }
  dc.RouteAllDomains = d.RouteAllDomains;
  dc.MatchDomains = common::utils::RemoveOrderedDuplicates(d.MatchDomains);
  dc.SearchDomains = common::utils::RemoveOrderedDuplicates(d.SearchDomains);
  if (rt::Error err = dns->SetDNSConfig(dc, *cur.tunIntf)) {
    // A handler that failed part-way may have written some of it: take it back.
    (void)dns->UnsetDNSConfig(*cur.tunIntf);
    return rt::Errorf(texts::kUpdateDNS, err);
  }
  return {};
}

// Carries a started session from waiting for the heartbeat to being active, and then until it
// ends. Each stage waits on the watcher together with the event it needs, so an end or a
// cancellation is noticed at any stage. `waits` must arrive empty, because the tasks are taken by
// index: 0 for the ESP session, 1 for the heartbeat, 2 for the watcher.
rt::Error Handler::Impl::runSession(const rt::Context& ctx,
                                    std::vector<FuncWait<rt::Error>>& waits) {
  esp::Session* esp = cur.espSession.get();
  HeartbeatSession* hb = cur.hbClient.get();
  waits.push_back(WaitForFuncError([esp] { return esp->Wait(); }));
  waits.push_back(WaitForFuncError([hb] { return hb->Wait(); }));
  rt::Chan<rt::Error> espDone = waits[0].C(), hbDone = waits[1].C();
  networkStabilityParams* stab = stability.get();
  // The watcher: the first of the attempt's end, the ESP session's end, the heartbeat's end.
  waits.push_back(WaitForFuncError([ctx, espDone, hbDone, stab]() -> rt::Error {
    rt::Error out;
    rt::Select()
        .Done(ctx, [&] { out = ctx.Err(); })
        .Recv(espDone,
              [&](std::optional<rt::Error> e) {
                if (e && *e) out = rt::Errorf(texts::kESPWait, *e);
              })
        .Recv(hbDone,
              [&](std::optional<rt::Error> e) {
                if (e && *e) {
                  // Only a heartbeat timeout is recorded for the stability window; other heartbeat
                  // errors end the attempt without counting as a sign of an unstable network.
                  if (rt::Is(*e, heartbeat::errHeartbeatTimedout())) stab->recordHeartbeatTimeout();
                  out = rt::Errorf(texts::kHBWait, *e);
                }
              })
        .Wait();
    return out;
  }));
  rt::Chan<rt::Error> watcher = waits[2].C();

  std::optional<rt::Error> watched;
  // A closed channel gives no value and is stored as an empty error. `watched` is therefore set in
  // either case, and the checks below ask whether the session has ended, not whether it failed.
  auto onWatched = [&](std::optional<rt::Error> e) { watched = e ? *e : rt::Error{}; };

  // Nothing past this point happens until the tunnel is up: DNS and the subnet monitoring are not
  // switched over to a tunnel that has carried no heartbeat yet.
  rt::Select()
      .Recv(watcher, onWatched)
      .Recv(hb->TunnelUpEvent(),
            [&](std::optional<rt::SysTime> t) {
              if (t) cur.upTime = *t;
            })
      .Wait();
  if (watched) return *watched;

  bool dnsSet = false;
  // Undoes the DNS settings on every later return. It runs when runSession ends, before
  // createAndRunSession's guard closes the adapter, so cur.tunIntf is still valid. When
  // setDNSConfig fails the flag stays false, as that method takes back a failed write itself.
  struct UnsetDNS {
    Impl* self;
    bool* set;
    ~UnsetDNS() {
      if (!*set) return;
      if (rt::Error err = self->dns->UnsetDNSConfig(*self->cur.tunIntf)) {
        self->logger->Errorf(texts::kUnsetDNSError, err.text());
      }
    }
  } unsetDNS{this, &dnsSet};
  // An empty server list skips DNS altogether: match and search domains in the profile are then
  // not applied either.
  if (!cur.profile->RoutingInfo.DNSInfo.DNSServers.empty()) {
    if (rt::Error err = setDNSConfig()) return rt::Errorf(texts::kSetDNS, err);
    dnsSet = true;
  }

  cur.subnetsManager->StartMonitoring();
  // TunnelActive is held back until the manager has reported its first update, so the caller is
  // not told the tunnel is active before that.
  rt::Select()
      .Recv(watcher, onWatched)
      .Recv(cur.subnetsManager->UpdatedOnce(), [](std::optional<rt::Empty>) {})
      .Wait();
  if (watched) return *watched;

  std::optional<rt::Chan<rt::SysTime>> stableTimer;
  rt::Timer timer;
  // Nothing is armed when the result is zero or negative. With 90 seconds left, TunnelActive is
  // sent now and once more 90 seconds later, so that the caller gets an event with the stability
  // state computed afresh.
  const auto untilStable = stability->durationUntilStable();
  if (untilStable.count() > 0) {
    logger->Infof(texts::kUnstable, common::utils::DurationString(untilStable));
    stableTimer = clock->After(untilStable, &timer);
  }
  struct StopTimer {
    rt::Timer* t;
    ~StopTimer() { t->Stop(); }
  } stopTimer{&timer};

  callEventHandler(State::TunnelActive);

  bool stable = false;
  rt::Select sel;
  sel.Recv(watcher, onWatched);
  if (stableTimer) sel.Recv(*stableTimer, [&](std::optional<rt::SysTime>) { stable = true; });
  sel.Wait();
  if (watched) return *watched;
  if (stable) callEventHandler(State::TunnelActive);
  // After the second TunnelActive only the end of the session is left to wait for. The watcher's
  // result has not been taken yet on this path, because each earlier receipt of it returned.
  return watcher.Recv().value_or(rt::Error{});
}

// ---- Run loop ----

void Handler::Impl::run(const rt::Context& runCtx) {
  bool running = false;
  rt::CancelFunc attemptCancel;
  // The retry spacing counts from the last attempt's start on a timer armed then, not from a
  // reading of the wall clock, which may be stepped (back, at boot) in between.
  rt::Timer retryTimer;
  std::optional<rt::Chan<rt::SysTime>> spaced;  // fires RetrySpacing after the last start
  std::optional<rt::Chan<rt::SysTime>> retry;
  rt::Chan<rt::Error> result(0);
  std::thread attempt;
  bool watchGateways = true;

  // Call only when no attempt is running: assigning over a joinable std::thread ends the process.
  // The spacing timer is armed here but not yet watched; with a spacing of 10 seconds and a
  // failure after 4, the retry comes 6 seconds after the failure.
  auto startAttempt = [&] {
    running = true;
    auto [actx, acancel] = rt::WithCancel(runCtx);
    attemptCancel = acancel;
    retryTimer.Stop();
    spaced = clock->After(opts.RetrySpacing, &retryTimer);
    attempt = std::thread([this, actx = actx, result] { result.Send(setupSession(actx)); });
  };
  // The order matters. The result channel has no buffer, so the attempt's thread stays in Send
  // until the value is taken, and joining before receiving would hang. The value is dropped: an
  // attempt stopped from here is not reported as failed.
  auto stopAttempt = [&] {
    retryTimer.Stop();
    retry.reset();
    if (running) {
      attemptCancel();
      result.Recv();
      attempt.join();
      running = false;
    }
  };
  // Makes the loop watch the timer armed at the last start. Until this is called, the timer going
  // off during a running attempt has no effect.
  auto armRetry = [&] { retry = spaced; };
  auto handleResult = [&](const rt::Error& err) {
    if (!err) {
      armRetry();
    } else if (rt::Is(err, errAlreadyInEnterpriseNetwork())) {
      logger->Info(texts::kAlreadyInEnterprise);
      retryTimer.Stop();  // only a gateway change starts the next attempt
    } else {
      logger->Errorf(texts::kSetupError, err.text());
      callEventHandler(State::Failed);
      armRetry();
    }
  };

  startAttempt();
  for (;;) {
    enum { kNone, kEnd, kRetry, kResult, kGateway } what = kNone;
    rt::Error got;
    std::optional<network::BestRouterGatewaysUpdateEvent> gw;
    // Built anew on every turn, since the sources differ: the retry only when armed, the result
    // only while an attempt runs, the gateways only while their channel is open. The callback that
    // runs merely notes the case, and the work is done after the wait.
    rt::Select sel;
    sel.Done(runCtx, [&] { what = kEnd; });
    if (retry) sel.Recv(*retry, [&](std::optional<rt::SysTime>) { what = kRetry; });
    if (running) {
      sel.Recv(result, [&](std::optional<rt::Error> e) {
        what = kResult;
        got = e.value_or(rt::Error{});
      });
    }
    if (watchGateways) {
      sel.Recv(gatewayEvent, [&](std::optional<network::BestRouterGatewaysUpdateEvent> e) {
        what = kGateway;
        gw = std::move(e);
      });
    }
    sel.Wait();
    switch (what) {
      case kEnd:
        stopAttempt();
        stopDone.Close();
        return;
      case kRetry:
        retry.reset();
        startAttempt();
        break;
      case kResult:
        attempt.join();
        running = false;
        // An attempt cut short by Stop also returns an error. Checking the context first keeps
        // that from being logged as a setup error or sent out as a Failed event.
        if (common::utils::IsCtxExpired(runCtx)) {
          retryTimer.Stop();
          stopDone.Close();
          return;
        }
        handleResult(got);
        break;
      case kGateway:
        if (!gw) {
          // A closed channel is always ready, so leaving it in the Select would make the loop
          // spin. The handler goes on without gateway changes.
          watchGateways = false;
          break;
        }
        logger->Infof(texts::kGatewaysUpdate, gw->String());
        // A gateway change starts over at once, without the retry spacing. This is also the way
        // out of the already-in-enterprise state, where no retry is armed.
        stopAttempt();
        startAttempt();
        break;
      case kNone:
        break;
    }
  }
}

// ---- Handler ----

Handler::Handler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Covers a handler that was not stopped, or whose Stop gave up early: it cancels the loop and
// joins its thread with no time limit. Without the join, destroying a joinable std::thread would
// end the process.
Handler::~Handler() {
  Impl& h = *impl_;
  if (h.started) {
    if (!h.stopped) (void)h.gatewayMonitor->Stop();
    h.cancel();
  }
  if (h.runTask.joinable()) h.runTask.join();
}

rt::Error Handler::Start() {
  Impl& h = *impl_;
  if (h.started) return {};
  if (rt::Error err = h.gatewayMonitor->Start())
    return rt::Errorf(texts::kStartGatewayMonitor, err);
  h.started = true;
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  h.cancel = cancel;
  // Sent before the run loop's thread exists, so that Initialised precedes every other event.
  h.callEventHandler(State::Initialised);
  h.runTask = std::thread([&h, ctx = ctx] { h.run(ctx); });
  return {};
}

// Waits for the run loop to finish, but no longer than `ctx` allows. If `ctx` ends first, its
// error is returned while the loop may still be winding down; a second Stop then returns at once,
// and the destructor does the final join. A monitor error is held back so that it cannot keep the
// loop from being cancelled.
rt::Error Handler::Stop(const rt::Context& ctx) {
  Impl& h = *impl_;
  h.logger->Info(texts::kStopReceived);
  // Nothing runs when Start failed or never came: there is nothing to wait for.
  if (!h.started || h.stopped) return {};
  h.stopped = true;
  rt::Error monErr = h.gatewayMonitor->Stop();
  h.cancel();
  rt::Error ctxErr;
  rt::Select()
      .Recv(h.stopDone, [](std::optional<rt::Empty>) {})
      .Done(ctx, [&] { ctxErr = ctx.Err(); })
      .Wait();
  if (ctxErr) return ctxErr;
  h.logger->Info(texts::kStopped);
  if (monErr) return rt::Errorf(texts::kStopGatewayMonitor, monErr);
  return {};
}

// Reads a comma-separated list of fast paths to switch off; it can turn features off but not on.
// "udp-gso,pipeline" clears UdpGso and Pipeline and leaves the rest as passed in. Words must match
// exactly: unknown or empty ones are ignored, and "udp-gso, pipeline" clears only UdpGso because
// of the space.
DataPathOptions DataPathFromEnv(DataPathOptions o) {
  const char* env = std::getenv("ZELT_TUNNEL_FASTPATH_OFF");
  if (env == nullptr) return o;
  std::string_view rest(env);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view w = rest.substr(0, comma);
    // Without a comma the word was the last one, and an empty rest ends the loop. A trailing comma
    // also leaves an empty rest, as substr accepts a start equal to the length.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const bool all = w == "all";
    if (all || w == "tun-offload") o.TunOffloads = false;
    if (all || w == "udp-gso") o.Session.UdpGso = false;
    if (all || w == "udp-gro") o.Session.UdpGro = false;
    if (all || w == "batching") o.Session.Batching = false;
    if (all || w == "pipeline") o.Session.Pipeline = false;
  }
  return o;
}

// Only builds the handler and its collaborators; the run loop and the first attempt begin with
// Start.
std::unique_ptr<Handler> NewHandler(HandlerConfig cfg, HandlerOptions opts) {
  return std::unique_ptr<Handler>(
      new Handler(std::make_unique<Handler::Impl>(std::move(cfg), std::move(opts))));
}

}  // namespace tunnel
