/*
 * Keeps the host's routes in line with the configured prefixes and the current addresses of the
 * configured names. NewManager prepares the routing environment and reads the local routes; Start
 * launches one task that waits for StartMonitoring, then updates at once and, if there are names,
 * on each tick. An update resolves the names, computes the target exclusions and inclusions, and
 * hands only the differences from the last target to the route handler. Stop ends that task before
 * it resets the environment. The update state belongs to the task, while the pinned prefixes are
 * shared with callers under a lock.
 */
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

#include "tunnel/common/utils/prefix.h"
#include "tunnel/network/host.h"
#include "tunnel/subnets/subnets.h"
#include "tunnel/subnets/texts.h"

namespace tunnel::subnets {
namespace {

// "[a b c]", "[]" when empty: the set text of the route logs.
template <typename C>
std::string SetText(const C& c) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : c) {
    if (!first) out += ' ';
    first = false;
    out += e.String();
  }
  return out + "]";
}

// IPv4 prefixes with their host bits cleared; IPv6 (IPv4-mapped included) is not routed here.
void addSubnetToSet(const netaddr::Prefix& p, std::set<netaddr::Prefix>& s) {
  if (!p.IsValid() || !p.Addr().Is4()) return;
  s.insert(p.Masked());
}

std::set<netaddr::Prefix> Minus(const std::set<netaddr::Prefix>& a,
                                const std::set<netaddr::Prefix>& b) {
  std::set<netaddr::Prefix> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

std::set<netaddr::Prefix> Plus(const std::set<netaddr::Prefix>& a,
                               const std::set<netaddr::Prefix>& b) {
  std::set<netaddr::Prefix> out = a;
  out.insert(b.begin(), b.end());
  return out;
}

}  // namespace

struct Manager::MonitorState {
  std::vector<std::string> exclusionNames;
  std::vector<std::string> inclusionNames;
  std::vector<std::string> names;  // exclusion names first, then inclusion names
  // Per name: address -> when it stops being routed unless seen again (monotonic time, so that
  // a wall clock set back does not keep addresses for the length of the step).
  std::map<std::string, std::map<netaddr::Addr, rt::MonoTime>> record;
  PrefixSet staticExclusions, staticInclusions, forcedInclusions;
  // The targets of the previous update, not a reading of the host's table. Both start empty, so
  // the first update deletes nothing and adds its whole target.
  PrefixSet appliedExclusions, appliedInclusions;
  // Exclusion names whose dropped address has been logged.
  std::set<std::string> droppedLogged;
};

// The lists run in parallel: `resolved` needs an entry for each name, empty if the lookup gave
// nothing. The set sorts the addresses and drops duplicates.
std::string resolvedDomainsStr(const std::vector<std::string>& names,
                               const std::vector<std::vector<netaddr::Addr>>& resolved) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    std::set<netaddr::Addr> addrs(resolved[i].begin(), resolved[i].end());
    out += names[i] + ":" + SetText(addrs) + "\n";
  }
  return out;
}

Manager::Manager(ManagerConfig cfg) : cfg_(std::move(cfg)) {
  logger_ = cfg_.Logger ? cfg_.Logger.get() : &nullLogger_;
  clock_ = cfg_.Clock != nullptr ? cfg_.Clock : &rt::SystemClock();
  resolver_ = cfg_.Resolver != nullptr ? cfg_.Resolver : &SystemResolver();
  host_ = cfg_.Host != nullptr ? cfg_.Host : &network::SystemHost();
  // With 0 lookups allowed, resolveDomains would start no worker and its feeder would have nobody
  // to take a name.
  cfg_.MaxLookups = std::max<size_t>(cfg_.MaxLookups, 1);
}

rt::Result<std::unique_ptr<Manager>> Manager::NewManager(ManagerConfig cfg) {
  if (cfg.TunIntf == nullptr) {
    return tl::unexpected(rt::Errorf(texts::kSetupRoutingEnv, rt::Errorf("no tunnel interface")));
  }
  std::unique_ptr<Manager> m(new Manager(std::move(cfg)));
  // Built only after the constructor has settled host_ and logger_, since the handler is given
  // both.
  m->rh_ =
      std::make_unique<network::RouteHandler>(network::NewHostRouteHandler(*m->host_), m->logger_);
  if (rt::Error err = m->rh_->SetRoutingEnv()) {
    return tl::unexpected(rt::Errorf(texts::kSetupRoutingEnv, err));
  }
  // Read before this manager adds any route, so its own tunnel routes are not taken for local ones
  // by getLocalRoute.
  auto routes = network::GetLocalRoutes(*m->host_, network::IPVersion::kIPv4);
  if (!routes) {
    // Nothing was routed yet; the environment goes back as it was.
    (void)m->rh_->ResetRoutingEnv(*m->cfg_.TunIntf);
    return tl::unexpected(rt::Errorf(texts::kGetRoutes, routes.error()));
  }
  m->localRoutes_ = std::move(*routes);
  return m;
}

// The monitor task captures `this`, so a started manager has to end it before its members are
// destroyed.
Manager::~Manager() {
  if (started_ && !stopped_) Stop();
}

void Manager::Start() {
  if (started_) return;
  started_ = true;
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  cancel_ = cancel;
  tasks_.Go([this, ctx = ctx] {
    monitor(ctx);
    monitorStopped_.Close();
  });
}

// The flag makes a second call do nothing, so the channel is closed only once.
void Manager::StartMonitoring() {
  if (monitoringStarted_) return;
  monitoringStarted_ = true;
  startMonitoring_.Close();
}

// The order matters: cancel, wait for the monitor, then reset. Resetting earlier would let an
// update in progress add routes after the clean-up. A failed reset is only logged, and started_
// stays set, so a stopped manager cannot be started again.
void Manager::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  cancel_();
  monitorStopped_.Recv();
  tasks_.Wait();
  if (rt::Error err = rh_->ResetRoutingEnv(*cfg_.TunIntf)) {
    logger_->Errorf(texts::kResetRoutingEnvError, err.text());
  }
}

rt::Error Manager::AddInclusionSubnet(const netaddr::Prefix& p) {
  {
    // Pinned before the route is added, so an update running at the same time already sees the
    // pin. The pin remains even if adding the route fails.
    std::lock_guard lk(pinnedMu_);
    pinned_.insert(p.Masked());
  }
  return addInclusionSubnet(p);
}

// Tells whether an excluded name's address lies where traffic has to stay in the tunnel, and if so
// returns the reason's text and the matching prefix. The first match wins: pinned, forced, tunnel
// subnet, then gateway addresses. The lock covers only pinned_, as `st` belongs to the monitor's
// task.
std::optional<std::pair<const char*, netaddr::Prefix>> Manager::tunnelPrefixOf(
    const netaddr::Addr& a, const MonitorState& st) const {
  {
    std::lock_guard lk(pinnedMu_);
    for (const auto& p : pinned_) {
      if (p.Contains(a)) return std::make_pair(texts::kInsidePinnedRoute, p);
    }
  }
  for (const auto& p : st.forcedInclusions) {
    if (p.Contains(a)) return std::make_pair(texts::kInsideForcedInclusion, p);
  }
  const netaddr::Prefix tunnel = cfg_.TunIntf->GetAddr().Masked();
  if (tunnel.IsValid() && tunnel.Contains(a)) {
    return std::make_pair(texts::kInsideTunnelSubnet, tunnel);
  }
  // Unmapped because the looked-up addresses are plain IPv4; an IPv4-mapped configured address
  // would not compare equal to them.
  for (const netaddr::Addr& g : {cfg_.PeerESPAddr.Unmap(), cfg_.Gateway.Addr.Unmap()}) {
    if (g.IsValid() && g == a) {
      return std::make_pair(texts::kInsideGatewayAddress, common::utils::NetIPAddrToPrefix(g));
    }
  }
  return std::nullopt;
}

bool Manager::isPinned(const netaddr::Prefix& p) const {
  std::lock_guard lk(pinnedMu_);
  return pinned_.count(p) != 0;
}

// Returns the first route in list order whose destination covers `p`, or null if there is none.
// The pointer leads into localRoutes_ and is valid only while that list is unchanged.
const network::Route* Manager::getLocalRoute(const netaddr::Prefix& p) const {
  for (const auto& r : localRoutes_) {
    if (common::utils::PrefixContainsPrefix(r.Destination, p)) return &r;
  }
  return nullptr;
}

// Applied to configured inclusions and to looked-up ones, but not to forced inclusions. With
// AllowLocalRouteConflict the set passes through unchanged.
Manager::PrefixSet Manager::filterConflictingSubnets(const PrefixSet& s) const {
  if (cfg_.Routing.AllowLocalRouteConflict) return s;
  PrefixSet out;
  for (const auto& p : s) {
    if (!isLocalSubnet(p)) out.insert(p);
  }
  return out;
}

Manager::PrefixSet Manager::getExclusionSubnets() const {
  PrefixSet s;
  for (const auto& p : cfg_.Routing.ExclusionSubnets) addSubnetToSet(p, s);
  for (auto it = s.begin(); it != s.end();) {
    if (it->Bits() == 0) {
      logger_->Errorf(texts::kExclusionDefaultRefused, it->String());
    } else if (it->Bits() == 1 && cfg_.Routing.EnableFullTunnel) {
      // The full tunnel is carried as the two halves of the address space: a route around it
      // for a whole half would share that half's slot, where the tunnel's half goes in front.
      logger_->Errorf(texts::kExclusionHalfRefused, it->String());
    } else {
      ++it;
      continue;
    }
    // erase returns the next element, so only the branch that keeps an entry advances the iterator
    // itself.
    it = s.erase(it);
  }
  netaddr::Addr peer = cfg_.PeerESPAddr.Unmap();
  // Packets to the ESP peer carry the tunnel, so they need a route outside it. Added after the
  // refusals above, as a host prefix.
  if (peer.Is4()) s.insert(common::utils::NetIPAddrToPrefix(peer));
  return s;
}

Manager::PrefixSet Manager::getInclusionSubnets() const {
  PrefixSet s;
  for (const auto& p : cfg_.Routing.InclusionSubnets) addSubnetToSet(p, s);
  s = filterConflictingSubnets(s);
  // Inserted after the filter, so a conflict with a local route cannot remove the full tunnel.
  if (cfg_.Routing.EnableFullTunnel) s.insert(netaddr::MustParsePrefix("0.0.0.0/0"));
  return s;
}

// Forced prefixes skip the local-route filter, and update lets them win over an equal exclusion.
Manager::PrefixSet Manager::getForcedInclusionSubnets() const {
  PrefixSet s;
  for (const auto& p : cfg_.Routing.ForcedInclusionSubnets) addSubnetToSet(p, s);
  return s;
}

// Used for adding and for deleting, so both describe the route in the same way. The next hop stays
// unspecified because the tunnel interface alone determines the way out.
network::Route Manager::createInclusionRoute(const netaddr::Prefix& p) const {
  network::Route r;
  r.Destination = p;
  r.NextHop = netaddr::IPv4Unspecified();
  r.Interface = *cfg_.TunIntf;
  r.IsTunRt = true;
  r.Metric = 0;
  r.MTU = cfg_.TunIntf->GetMTU();
  return r;
}

network::Route Manager::createExclusionRoute(const netaddr::Prefix& p) const {
  network::Route r;
  r.Destination = p;
  if (const network::Route* local = getLocalRoute(p)) {
    r.NextHop = local->NextHop;
    r.Interface = local->Interface;
  } else {
    r.NextHop = cfg_.Gateway.Addr;
    r.Interface = cfg_.Gateway.Interface;
  }
  r.IsTunRt = false;
  r.Metric = 0;
  r.MTU = 0;
  return r;
}

// Runs on the monitor's task and, through AddInclusionSubnet, on the caller's thread; pinnedMu_ is
// not held during the call.
rt::Error Manager::addInclusionSubnet(const netaddr::Prefix& p) {
  if (rt::Error err = rh_->AddRoute(createInclusionRoute(p)))
    return rt::Errorf(texts::kAddRoute, err);
  return {};
}
rt::Error Manager::delInclusionSubnet(const netaddr::Prefix& p) {
  if (rt::Error err = rh_->DelRoute(createInclusionRoute(p)))
    return rt::Errorf(texts::kDelRoute, err);
  return {};
}
rt::Error Manager::addExclusionSubnet(const netaddr::Prefix& p) {
  if (rt::Error err = rh_->AddRoute(createExclusionRoute(p)))
    return rt::Errorf(texts::kAddRoute, err);
  return {};
}
rt::Error Manager::delExclusionSubnet(const netaddr::Prefix& p) {
  if (rt::Error err = rh_->DelRoute(createExclusionRoute(p)))
    return rt::Errorf(texts::kDelRoute, err);
  return {};
}

// A failure is logged and the loop goes on, so one bad prefix does not hold back the others.
void Manager::addInclusionSubnets(const PrefixSet& s) {
  for (const auto& p : s) {
    if (rt::Error err = addInclusionSubnet(p)) {
      logger_->Errorf(texts::kAddInclusionError, p.String(), err.text());
    }
  }
}
void Manager::delInclusionSubnets(const PrefixSet& s) {
  for (const auto& p : s) {
    // A route the session pinned stays until the session ends.
    if (isPinned(p)) continue;
    if (rt::Error err = delInclusionSubnet(p)) {
      logger_->Errorf(texts::kDelInclusionError, p.String(), err.text());
    }
  }
}
void Manager::addExclusionSubnets(const PrefixSet& s) {
  for (const auto& p : s) {
    if (rt::Error err = addExclusionSubnet(p)) {
      logger_->Errorf(texts::kAddExclusionError, p.String(), err.text());
    }
  }
}
void Manager::delExclusionSubnets(const PrefixSet& s) {
  for (const auto& p : s) {
    if (rt::Error err = delExclusionSubnet(p)) {
      logger_->Errorf(texts::kDelExclusionError, p.String(), err.text());
    }
  }
}

// Looks the names up with a bounded number of workers and returns one list per name, in the order
// of `names`. With MaxLookups 4, ten names share 4 workers and two names get 2. A slot stays empty
// if its lookup failed, gave no IPv4 address or was never handed out. The tasks capture locals by
// reference, so they must all end before the return.
std::vector<std::vector<netaddr::Addr>> Manager::resolveDomains(
    const rt::Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::vector<netaddr::Addr>> out(names.size());
  if (names.empty()) return out;
  const size_t workers = std::min(cfg_.MaxLookups, names.size());
  // The feeder hands out positions; each worker writes only the slot of the position it took.
  rt::Chan<size_t> queue(workers);
  rt::Tasks tasks;
  for (size_t w = 0; w < workers; w++) {
    tasks.Go([&] {
      while (auto i = queue.Recv()) {
        auto addrs = resolver_->LookupIPv4(ctx, names[*i]);
        if (!addrs) continue;  // a failed name keeps its earlier addresses
        for (const auto& a : *addrs) {
          netaddr::Addr v4 = a.Unmap();
          if (v4.Is4()) out[*i].push_back(v4);
        }
      }
    });
  }
  tasks.Go([&] {
    for (size_t i = 0; i < names.size(); i++) {
      bool stop = false;
      // Waiting on the context as well keeps the feeder from blocking on a full queue after a
      // cancel.
      rt::Select().Send(queue, i, [](bool) {}).Done(ctx, [&] { stop = true; }).Wait();
      if (stop) break;
    }
    // Closing ends the workers' receive loops, also after an early stop; without it the wait below
    // would not return.
    queue.Close();
  });
  tasks.Wait();
  return out;
}

void Manager::update(const rt::Context& ctx, MonitorState& st) {
  auto resolved = resolveDomains(ctx, st.names);
  // A cancelled pass may hold only part of the answers, so it must not touch the records or the
  // routes.
  if (ctx.IsDone()) return;

  // Addresses unseen for longer than the keep time go; this pass's addresses are kept anew.
  const rt::MonoTime now = clock_->Monotonic();
  for (size_t i = 0; i < st.names.size(); i++) {
    auto& addrs = st.record[st.names[i]];
    // The comparison is strict. With a keep time of 300 s, an address last seen at 100 s is still
    // routed by a pass at 400 s and dropped by one at 401 s.
    std::erase_if(addrs, [&](const auto& kv) { return kv.second < now; });
    for (const auto& a : resolved[i]) addrs[a] = now + cfg_.AddressKeep;
  }

  PrefixSet E, I0;
  for (const auto& n : st.exclusionNames) {
    for (const auto& [a, _] : st.record[n]) {
      if (auto inside = tunnelPrefixOf(a, st)) {
        if (st.droppedLogged.insert(n).second) {
          logger_->Errorf(texts::kExclusionAddressDropped, n, a.String(), inside->first,
                          inside->second.String());
        }
        continue;
      }
      E.insert(common::utils::NetIPAddrToPrefix(a));
    }
  }
  for (const auto& n : st.inclusionNames) {
    for (const auto& [a, _] : st.record[n]) I0.insert(common::utils::NetIPAddrToPrefix(a));
  }
  PrefixSet F = filterConflictingSubnets(I0);

  PrefixSet X = Minus(Plus(st.staticExclusions, E), st.forcedInclusions);
  PrefixSet N = Plus(Minus(Plus(st.staticInclusions, F), X), st.forcedInclusions);

  // Prefixes in both the old and the new target are left alone: going from {A, B} to {B, C}
  // deletes A and adds C.
  PrefixSet exDel = Minus(st.appliedExclusions, X);
  PrefixSet inDel = Minus(st.appliedInclusions, N);
  PrefixSet exAdd = Minus(X, st.appliedExclusions);
  PrefixSet inAdd = Minus(N, st.appliedInclusions);

  if (cfg_.LogSubnetsUpdates) {
    if (!st.names.empty()) {
      logger_->Infof(texts::kResolvedDomains, resolvedDomainsStr(st.names, resolved));
    }
    logger_->Infof(texts::kExclusionsToDelete, SetText(exDel));
    logger_->Infof(texts::kInclusionsToDelete, SetText(inDel));
    logger_->Infof(texts::kExclusionsToAdd, SetText(exAdd));
    logger_->Infof(texts::kInclusionsToAdd, SetText(inAdd));
  }

  // Deletions come first, so a prefix that changes sides loses its old route before the new one
  // for the same destination is added.
  delExclusionSubnets(exDel);
  delInclusionSubnets(inDel);
  addExclusionSubnets(exAdd);
  addInclusionSubnets(inAdd);

  // A route that failed counts as applied: it is tried again only when it leaves the target
  // and comes back, so a persistent failure does not turn into an error every period.
  st.appliedExclusions = std::move(X);
  st.appliedInclusions = std::move(N);
}

void Manager::monitor(const rt::Context& ctx) {
  MonitorState st;
  st.staticExclusions = getExclusionSubnets();
  st.staticInclusions = getInclusionSubnets();
  st.forcedInclusions = getForcedInclusionSubnets();

  // The sets sort the names and drop duplicates. A name on both lists is treated as an exclusion
  // only, and so is looked up once.
  std::set<std::string> exNames(cfg_.Routing.ExclusionFQDNs.begin(),
                                cfg_.Routing.ExclusionFQDNs.end());
  std::set<std::string> inNames;
  for (const auto& n : cfg_.Routing.InclusionFQDNs) {
    if (exNames.count(n) == 0) inNames.insert(n);
  }
  st.exclusionNames.assign(exNames.begin(), exNames.end());
  st.inclusionNames.assign(inNames.begin(), inNames.end());
  st.names = st.exclusionNames;
  st.names.insert(st.names.end(), st.inclusionNames.begin(), st.inclusionNames.end());
  for (const auto& n : st.names) st.record[n];

  std::optional<rt::Ticker> ticker;
  bool waitingForStart = true;
  for (;;) {
    bool done = false;
    rt::Select sel;
    sel.Done(ctx, [&] { done = true; });
    if (waitingForStart) {
      sel.Recv(startMonitoring_, [&](std::optional<rt::Empty>) {
        // Takes the start channel out of later rounds; once closed it would be ready every time,
        // and the loop would update without pause.
        waitingForStart = false;
        // A stop that came together with the start wins: no update, no first-update signal.
        if (ctx.IsDone()) return;
        update(ctx, st);
        updatedOnce_.Close();
        // Without names the target cannot change after the first update, so no ticker is made and
        // the loop only waits for the end of the context.
        if (!st.names.empty()) ticker.emplace(*clock_, cfg_.UpdatePeriod);
      });
    }
    if (ticker) {
      sel.Recv(ticker->C(), [&](std::optional<rt::SysTime>) { update(ctx, st); });
    }
    sel.Wait();
    if (done) break;
  }
  if (ticker) ticker->Stop();
}

}  // namespace tunnel::subnets
