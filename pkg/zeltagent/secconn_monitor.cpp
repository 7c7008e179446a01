// The secure-connection policy monitor, the runs of the tunnel handler and their events, the
// secure-connection part of the agent information, and the gateway list and preference.

#include <algorithm>
#include <limits>

#include "pkg/common/controller_error.h"
#include "pkg/log/log.h"
#include "pkg/zeltagent/secconn.h"
#include "pkg/zeltagent/texts.h"

namespace zeltagent {

std::string ToString(secConnStatus s) {
  switch (s) {
    case secConnDisabled:
      return text::kSecConnDisabled;
    case secConnEnabled:
      return text::kSecConnEnabled;
    default:
      return text::kSecConnUnknown;
  }
}

namespace {

// Takes copies, so sorting leaves the callers' lists alone. Order is ignored but repeats count:
// {1, 2} equals {2, 1}, while {1, 1, 2} differs from {1, 2, 2}.
template <typename T>
bool sameMultiset(std::vector<T> a, std::vector<T> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

ui::Address toUIAddress(const netaddr::AddrPort& ap) {
  ui::Address a;
  // An invalid address leaves IP empty rather than sending the UI a placeholder text; the port is
  // copied either way.
  if (ap.Addr().IsValid()) a.IP = ap.Addr().String();
  a.Port = ap.Port();
  return a;
}

// The tunnel's handler adapters: the handler holds its getters by shared pointer, the secConn
// outlives every handler it makes.
struct pagInfoGetterRef final : tunnel::PAGInfoGetter {
  explicit pagInfoGetterRef(secConn* s) : sc(s) {}
  rt::Result<tunnel::InitialPAGInfo> GetPAGInfo(const rt::Context& ctx,
                                                tunnel::discovery::CombinedInfo info) override {
    return sc->GetPAGInfo(ctx, std::move(info));
  }
  // Not owned: the secConn stops and destroys its handlers in finishRun or shutdown, before it
  // goes away itself.
  secConn* sc;
};

struct profileGetterRef final : tunnel::ProfileGetter {
  explicit profileGetterRef(secConn* s) : sc(s) {}
  rt::Result<tunnel::Profile> GetProfile(const rt::Context& ctx,
                                         tunnel::discovery::CombinedInfo info,
                                         tunnel::SeedData localSeed, bool reachable,
                                         bool directlyConnectedToPAG) override {
    return sc->GetProfile(ctx, std::move(info), std::move(localSeed), reachable,
                          directlyConnectedToPAG);
  }
  secConn* sc;
};

}  // namespace

std::string prepareDiscoveryAddress(const std::vector<std::string>& addrs,
                                    const std::vector<uint32_t>& ports) {
  if (addrs.empty()) return "";
  if (ports.empty()) return addrs.front();
  // An IPv6 address goes in brackets, or its last group would read as the port.
  const std::string& a = addrs.front();
  // An address that already starts with a bracket is not wrapped a second time. Calling front() is
  // valid here because a string that contains a colon isn't empty.
  if (a.find(':') != std::string::npos && a.front() != '[') {
    return rt::Sprintf("[%s]:%d", a, ports.front());
  }
  return rt::Sprintf("%s:%d", a, ports.front());
}

std::chrono::nanoseconds hbFailureWindowInterval(int64_t seconds) {
  // The integer division gives 9,223,372,036. A window of 30 becomes 30,000,000,000 ns, whereas
  // 9,223,372,037 s would overflow the 64-bit count and is refused below.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // A negative window is the controller's way of switching the window's rule off: it passes.
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) {
    logging::Errorf(text::kHBFailureWindowRefused, seconds, kMaxSeconds, kMaxSeconds);
    return std::chrono::nanoseconds{0};
  }
  return std::chrono::seconds(seconds);
}

// Tells processUpdate whether a running tunnel must be restarted for a new configuration.
// DefaultEnabled, ToggleDisabled and PAGSelectionAllowed are left out on purpose of this test:
// processUpdate deals with them without needing a mismatch.
bool secConnCfgMismatch(const SecureConnectionConfig& next, const SecureConnectionConfig& curr) {
  const auto& n4 = next.V4DiscoveryServerInfo;
  const auto& c4 = curr.V4DiscoveryServerInfo;
  const auto& n6 = next.V6DiscoveryServerInfo;
  const auto& c6 = curr.V6DiscoveryServerInfo;
  if (!sameMultiset(n4.Addresses, c4.Addresses) || !sameMultiset(n4.Ports, c4.Ports) ||
      !sameMultiset(n6.Addresses, c6.Addresses) || !sameMultiset(n6.Ports, c6.Ports)) {
    logging::Infof(text::kDiscoveryServerUpdated);
    return true;
  }
  const auto& a = next.NetworkUnstabilityConfig;
  const auto& b = curr.NetworkUnstabilityConfig;
  if (a.ConsecutiveDiscoveryFailures != b.ConsecutiveDiscoveryFailures ||
      a.ConsecutiveGetPAGInfoFailures != b.ConsecutiveGetPAGInfoFailures ||
      a.ConsecutiveGetProfileFailures != b.ConsecutiveGetProfileFailures ||
      a.HBFailureWindowIntervalSec != b.HBFailureWindowIntervalSec ||
      a.HBFailureWindowThreshold != b.HBFailureWindowThreshold) {
    logging::Infof(text::kUnstabilityConfigUpdated);
    return true;
  }
  return false;
}

ui::SecConnState toUISecConnState(tunnel::State s) {
  using S = tunnel::State;
  switch (s) {
    case S::DiscoveryInProgress:
      return ui::SecConnStateDiscovery;
    case S::FetchingPAGInfo:
      return ui::SecConnStateFetchingPAGInfo;
    case S::CheckingPAGReachability:
      return ui::SecConnStateCheckingPAGReachability;
    case S::AlreadyInEnterpriseNetwork:
      return ui::SecConnStateAlreadyInNetwork;
    case S::FetchingConnectionProfile:
      return ui::SecConnStateFetchingProfile;
    // Interface, session and heartbeat set-up are one step to the user, so three tunnel states
    // share one UI state.
    case S::TunnelInterfaceCreationInitiated:
    case S::TunnelSessionCreationInitiated:
    case S::TunnelHBSessionInitiated:
      return ui::SecConnStateCreatingSession;
    case S::TunnelActive:
      return ui::SecConnStateConnected;
    case S::Failed:
      return ui::SecConnStateSessionTimeout;
    default:
      return ui::SecConnState{};
  }
}

// ---- Construction and shutdown ----

void prepareSecConn(ManagerOpts& opts) {
  // A monitor that the caller supplied wins, and without a handler factory there is nothing to
  // run, so the options stay as they are.
  if (!opts.newTunnelHandler || opts.secConnMonitor) return;
  auto sc = std::make_shared<secConn>();
  opts.secConnMonitor = sc;
  // The same object serves both roles unless the caller brought its own gateway service.
  if (!opts.gatewayService) opts.gatewayService = sc;
}

// Gives null when there is no monitor or when it is some other SecConnMonitor implementation, so
// callers must check the result.
std::shared_ptr<secConn> findSecConn(const ManagerOpts& opts) {
  return std::dynamic_pointer_cast<secConn>(opts.secConnMonitor);
}

void secConn::attach(Manager::Impl& m) { m_ = &m; }

// Does nothing more when the manager has already called shutdown, because shut_ is then set.
secConn::~secConn() { shutdown(); }

void secConn::shutdown() {
  {
    // Tasks are added under this same lock after a look at shut_, as in startSecConn and
    // HandleDeviceStateChange. Once the flag is set they add none, so the final Wait can't miss
    // one of theirs.
    std::lock_guard lk(tasksMu_);
    if (shut_) return;
    shut_ = true;
  }
  // Wakes callers of UpdateStatusSync and device-state tasks that still wait for a monitor to take
  // their message; otherwise the Wait at the end could hang on those tasks.
  shutdownCh_.Close();
  // The monitor has ended (or never ran): nothing else touches the runs now.
  for (std::shared_ptr<run>* r : {&lingering_, &curr_}) {
    if (!*r) continue;
    (*r)->cancel();
    (*r)->waitForStartup.Recv();
    // The handler is taken out under the run's lock but stopped outside it, since Stop can take
    // long. The start task has ended by now, so no new handler can appear in the run.
    std::unique_ptr<TunnelHandler> h;
    {
      std::lock_guard lk((*r)->mu);
      h = std::move((*r)->handler);
    }
    if (h) {
      // Stop comes before the close of monitorTunnelEvents, so the event task still drains the
      // queue while the handler winds down.
      if (rt::Error err = h->Stop(rt::Context::Background())) {
        logging::Errorf(text::kSecConnStopError, err);
      }
    }
    (*r)->monitorTunnelEvents.Close();
    r->reset();
  }
  // Comes last because an event task returns only after its run's channel was closed in the loop
  // above.
  tasks_.Wait();
}

// ---- Holder ----

void secConn::setStatus(secConnStatus s) {
  std::unique_lock lk(mu_);
  currStatus_ = s;
}
secConnStatus secConn::getStatus() const {
  std::shared_lock lk(mu_);
  return currStatus_;
}
void secConn::setSubscriptionStatus(secConnStatus s) {
  std::unique_lock lk(mu_);
  subStatus_ = s;
}
secConnStatus secConn::getSubscriptionStatus() const {
  std::shared_lock lk(mu_);
  return subStatus_;
}
void secConn::setToggleFlag(bool v) {
  std::unique_lock lk(mu_);
  toggleDisabled_ = v;
}
void secConn::setPAGSelectionAllowedFlag(bool v) {
  std::unique_lock lk(mu_);
  pagSelectionAllowed_ = v;
}
bool secConn::isPAGSelectionAllowed() const {
  std::shared_lock lk(mu_);
  return pagSelectionAllowed_;
}
void secConn::setUIStatus(ui::SecConnStatus s) {
  std::unique_lock lk(mu_);
  uiStatus_ = s;
}
ui::SecConnStatus secConn::getUIStatus() const {
  std::shared_lock lk(mu_);
  return uiStatus_;
}
void secConn::setLastTunnelEvent(const tunnel::Event& ev) {
  std::unique_lock lk(mu_);
  lastTunnelEvent_ = ev;
}
tunnel::Event secConn::getLastTunnelEvent() const {
  std::shared_lock lk(mu_);
  return lastTunnelEvent_;
}
void secConn::setCurrCfg(const SecureConnectionConfig& cfg) {
  std::unique_lock lk(mu_);
  currCfg_ = cfg;
}

// Returns the holder to the state before any configuration arrived. processUpdate also calls it
// after a controller's switch-off of a running connection, so the remembered user and cloud
// actions don't block a later start.
void secConn::reset() {
  {
    std::unique_lock lk(mu_);
    subStatus_ = secConnNone;
    toggleDisabled_ = false;
    uiStatus_ = ui::SecConnStatus{};
    currStatus_ = secConnNone;
    currCfg_ = {};
    lastTunnelEvent_ = {};
  }
  // These two are atomics outside mu_, so the lock isn't needed for them.
  lastUserAction = secConnNone;
  lastCloudAction = 0;
}

void secConn::Reset() {
  // Called by the observer after its deactivation hand-off has been processed; the monitor's own
  // fields are then quiet too.
  reset();
}

// Reflects the controller's last word on the feature, not whether a tunnel is up: a user can have
// switched it off while this is still true.
bool secConn::IsSubscribed() const { return getSubscriptionStatus() == secConnEnabled; }

bool secConn::IsToggleDisabled() const {
  std::shared_lock lk(mu_);
  return toggleDisabled_;
}

SecureConnectionConfig secConn::CurrentConfig() const {
  std::shared_lock lk(mu_);
  return currCfg_;
}

// Builds the whole snapshot under one shared lock, so that status, flags and last event belong
// together. The public getters must not be called from here, as they would take mu_ again.
ui::SecConnInfo secConn::UIInfo() const {
  std::shared_lock lk(mu_);
  ui::SecConnInfo i;
  i.Enabled = true;
  i.Status = uiStatus_;
  i.StatusUserCtrlDisabled = toggleDisabled_;
  i.PAGSelectionAllowed = pagSelectionAllowed_;
  const tunnel::Event& ev = lastTunnelEvent_;
  // After a stop the last event is a default one, so the fields taken from it below fall back to
  // empty values.
  i.State = toUISecConnState(ev.State);
  i.NetworkStabilityInfo.Offline = ev.NetworkStabilityInfo.Offline;
  i.NetworkStabilityInfo.Unstable = ev.NetworkStabilityInfo.Unstable;
  i.LocalWan.PrivateAddress = toUIAddress(ev.LocalWANDetails.PrivateAddrPort);
  i.LocalWan.PublicAddress = toUIAddress(ev.LocalWANDetails.PublicAddrPort);
  i.LocalWan.InterfaceName = ev.LocalWANDetails.InterfaceName;
  i.PAG.Name = ev.PAGDetails.DisplayName;
  i.PAG.Address = toUIAddress(ev.PAGDetails.ESPAddressPort);
  i.PAG.TryMe = ev.PAGDetails.TryMeURL;
  if (ev.SessionDetails.TunnelIP.IsValid())
    i.Session.TunnelIP = ev.SessionDetails.TunnelIP.String();
  i.Session.FullTunnelEnabled = ev.SessionDetails.FullTunnelEnabled;
  const auto up = ev.SessionDetails.TunnelUpTime.time_since_epoch();
  // A default time point counts 0 and means no session, so the field keeps its default. The test
  // also keeps a negative count from turning into a huge unsigned number. A point 5 s past the
  // epoch is sent as 5,000,000,000.
  if (up.count() > 0) {
    i.Session.TunnelUpTime =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(up).count());
  }
  return i;
}

// ---- Monitor ----

void secConn::UpdateStatusSync(const rt::Context& ctx, bool enabled,
                               secConnStatusUpdateTrigger trigger,
                               const SecureConnectionConfig& cfg) {
  // Shared between the caller and the monitor, so the update and its processed channel live until
  // both are done with them.
  auto u = std::make_shared<statusUpdate>();
  u->status = enabled ? secConnEnabled : secConnDisabled;
  u->trigger = trigger;
  u->cfg = cfg;
  bool taken = false;
  // Offers the update until the monitor takes it, or gives up without an error when the context
  // ends, the monitor has ended or shutdown began.
  rt::Select()
      .Done(ctx, [] {})
      .Recv(monitorEnded_, [](std::optional<rt::Empty>) {})
      .Recv(shutdownCh_, [](std::optional<rt::Empty>) {})
      .Send(statusUpdate_, u, [&taken](bool ok) { taken = ok; })
      .Wait();
  // Once taken, the update is waited for to its end, even if ctx ends meanwhile. The monitor's own
  // task must therefore not call this method: it would wait for itself.
  if (taken) u->processed.Recv();
}

// Returns without waiting for the monitor, as the hand-off runs on a task. Two quick changes
// travel on separate tasks and may arrive in either order.
void secConn::HandleDeviceStateChange(deviceState state) {
  std::lock_guard lk(tasksMu_);
  if (shut_) return;
  tasks_.Go([this, state] {
    rt::Select()
        .Recv(monitorEnded_, [](std::optional<rt::Empty>) {})
        .Recv(shutdownCh_, [](std::optional<rt::Empty>) {})
        .Send(deviceState_, state, [](bool) {})
        .Wait();
  });
}

// Serialises all policy decisions: one update is processed to the end before the next is received.
// The loop ends on deviceStateStopped; the end of ctx alone doesn't break it.
void secConn::Run(const rt::Context& ctx) {
  for (;;) {
    std::shared_ptr<statusUpdate> u;
    bool stopped = false;
    rt::Select()
        .Recv(deviceState_,
              [&stopped](std::optional<deviceState> s) {
                // Other device states are received, so that their sender task can end, and then
                // ignored.
                if (s && *s == deviceStateStopped) stopped = true;
              })
        .Recv(statusUpdate_,
              [&u](std::optional<std::shared_ptr<statusUpdate>> v) {
                if (v) u = *v;
              })
        .Wait();
    if (stopped) break;
    if (!u) continue;
    processUpdate(ctx, *u);
    // Releases the caller waiting in UpdateStatusSync. It must follow processUpdate, or the caller
    // would go on before its change took effect.
    u->processed.Close();
  }
  // Lets present and later senders give up instead of waiting for a receiver that is gone.
  monitorEnded_.Close();
}

// Decides what one update does, given the status and subscription from before it. The order of the
// branches matters: updates without effect leave first, then a configuration for a running tunnel,
// then a gateway change, and what remains is a real switch-off or switch-on.
void secConn::processUpdate(const rt::Context& ctx, const statusUpdate& u) {
  const secConnStatus S = getStatus();
  const secConnStatus oldSub = getSubscriptionStatus();
  if (u.status != secConnDisabled && u.status != secConnEnabled) return;

  if (u.status == secConnDisabled && S != secConnEnabled) {
    // A controller's switch-off while the connection is off still takes effect: the feature is
    // no longer "subscribed", so the user can neither switch it on nor choose a gateway. All else
    // stands for when the feature comes back: the user's and the controller's last switch-off,
    // the toggle flags, the configuration and the stored preference.
    if (u.trigger == cloudConfigTrigger) {
      setSubscriptionStatus(secConnDisabled);
      if (oldSub == secConnEnabled) push(ctx, ui::UpdateTypeSecConn);
    }
    return;
  }
  // Anything but a configuration needs an existing subscription. A user's toggle that arrives
  // before the first configuration is dropped here.
  if (u.trigger != cloudConfigTrigger && oldSub != secConnEnabled) return;

  if (u.trigger == cloudConfigTrigger) {
    setSubscriptionStatus(u.status);
    setToggleFlag(u.cfg.ToggleDisabled);
    // A locked toggle wipes the user's last choice, so an old switch-off doesn't count again once
    // the controller unlocks the toggle.
    if (u.cfg.ToggleDisabled) lastUserAction = secConnNone;
    setPAGSelectionAllowedFlag(u.cfg.PAGSelectionAllowed);
    if (!u.cfg.PAGSelectionAllowed && !m_->getData(ctx).PAGPreference.ID.empty()) {
      // Called without restart because this is the monitor's task: a restart goes through
      // UpdateStatusSync, which would wait for this very call to finish.
      handlePAGPreferenceUpdate(ctx, text::kPAGPreferenceDisabledLabel, "", "", false);
    }
  }

  // Copied before setCurrCfg replaces it, since the branches below compare the new configuration
  // with the old one.
  const SecureConnectionConfig curr = CurrentConfig();
  if (u.trigger == cloudConfigTrigger && u.status == secConnEnabled && S == secConnEnabled) {
    // False only when the feature is off by default and the user may not toggle it; a running
    // tunnel then has no one entitled to keep it on and is stopped. With either condition lifted,
    // it runs on.
    if (u.cfg.DefaultEnabled || !u.cfg.ToggleDisabled) {
      if (secConnCfgMismatch(u.cfg, curr)) {
        restartSecConn(ctx, u.cfg);
      } else if (u.cfg.ToggleDisabled != curr.ToggleDisabled) {
        // A restart sends its own UI updates; a bare change of the toggle lock doesn't, so it is
        // announced here.
        push(ctx, ui::UpdateTypeSecConn);
      }
    } else {
      logging::Infof(text::kAmbiguousSecConnConfig);
      stopSecConn(ctx);
      setStatus(secConnDisabled);
    }
    // Stored in all three cases, so the next mismatch test and a later start by the user work from
    // the newest configuration.
    setCurrCfg(u.cfg);
    return;
  }

  if (u.trigger == pagPreferenceTrigger) {
    if (S == secConnEnabled) {
      const UserPAGPreference pref = m_->getData(ctx).PAGPreference;
      logging::Infof(text::kPAGPreferenceRestart, pref.ID, pref.Type);
      // Uses the stored configuration, because handlePAGPreferenceUpdate sends an empty one with
      // this trigger.
      restartSecConn(ctx, curr);
    }
    return;
  }

  if (u.status == secConnDisabled) {
    // A background context, so that a cancelled ctx can't cut the stop short. The timeout limits
    // the wait for the start task; the handler's own Stop gets no deadline from it.
    auto [stopCtx, cancel] =
        rt::WithTimeout(rt::Context::Background(), m_->opts.secConnStopTimeout);
    stopSecConn(stopCtx);
    cancel();
    setStatus(secConnDisabled);
    switch (u.trigger) {
      case cloudConfigTrigger:
        // Unlike a switch-off while the connection is down, this one also forgets the
        // configuration and the earlier user and cloud actions.
        reset();
        break;
      case userToggleTrigger:
        // Remembered so that a later configuration with an open toggle doesn't start the tunnel
        // against the user's wish.
        lastUserAction = secConnDisabled;
        break;
      case cloudActionTrigger:
        // Blocks automatic starts from a configuration until the user switches the tunnel on again
        // or reset clears it.
        lastCloudAction = 1;
        break;
      case deviceStateTrigger:
        setCurrCfg({});
        break;
      default:
        break;
    }
    return;
  }

  switch (u.trigger) {
    case cloudConfigTrigger: {
      // Example: on by default, toggle open, user's last action a switch-off gives true && (false
      // || false), so no start. With the toggle locked the bracket is true, and only a remembered
      // cloud action of 1 can still prevent the start.
      const bool allowed = u.cfg.DefaultEnabled &&
                           (u.cfg.ToggleDisabled || lastUserAction != secConnDisabled) &&
                           lastCloudAction != 1;
      if (allowed) {
        startSecConn(ctx, u.cfg);
        // Enabled records that a run was asked for; the tunnel itself comes up later on the run's
        // tasks, and the UI status follows its events.
        setStatus(secConnEnabled);
      } else if (oldSub != u.status || u.cfg.ToggleDisabled != curr.ToggleDisabled) {
        push(ctx, ui::UpdateTypeSecConn);
      }
      setCurrCfg(u.cfg);
      break;
    }
    case userToggleTrigger:
      if (S == secConnEnabled) break;
      startSecConn(ctx, curr);
      setStatus(secConnEnabled);
      lastUserAction = secConnEnabled;
      // The user's switch-on overrides an earlier cloud switch-off, so later configurations may
      // start the tunnel again.
      lastCloudAction = 0;
      break;
    default:
      break;
  }
}

// ---- Start, stop and events ----

void secConn::push(const rt::Context& ctx, ui::UpdateType type) { m_->sendUpdatesToUI(ctx, type); }

void secConn::setAndSendSecConnStatusUpdateToUI(const rt::Context& ctx, ui::SecConnStatus s) {
  setUIStatus(s);
  push(ctx, ui::UpdateTypeSecConn);
}

// Creates a run and its two tasks and returns at once; whether the tunnel comes up is seen through
// events. Monitor only, as it changes curr_ and nextRunID_ without a lock.
void secConn::startSecConn(const rt::Context& ctx, const SecureConnectionConfig& cfg) {
  // Never two handlers side by side: a run that an earlier stop left behind ends first.
  if (!finishLingeringRun(ctx)) return;
  auto r = std::make_shared<run>();
  r->id = ++nextRunID_;
  rt::Context runCtx;
  // The run gets a message context of its own for its log lines and a cancel that stopSecConn and
  // shutdown use to break off its start.
  std::tie(runCtx, r->cancel) = rt::WithCancel(common::WithMsgCtx(ctx, common::NewMsgCtx()));
  logging::Infof(text::kStartingSecConn, ToString(cfg));
  setAndSendSecConnStatusUpdateToUI(ctx, ui::SecConnStatusConnecting);
  // Held over the check and both launches, so shutdown either sees curr_ and its tasks or finds
  // that none were started.
  std::lock_guard lk(tasksMu_);
  if (shut_) return;
  // Set only when the tasks are sure to be launched: a stop waits for waitForStartup, which the
  // start task alone closes.
  curr_ = r;
  // Launched first so that events raised during the handler's Start find a reader.
  tasks_.Go([this, r] { monitorTunnelEvents(r); });
  // Copies of the run and the configuration, because the monitor moves on while this task may
  // retry for a long time.
  tasks_.Go([this, r, runCtx, cfg] {
    for (;;) {
      rt::Error err = processSecConnStart(runCtx, cfg, r);
      if (!err) {
        logging::Infof(text::kSecConnStartInitiated);
        break;
      }
      logging::Errorf(text::kSecConnStartError, err);
      // Waits out the retry period; a false result, as after the run's cancel, ends the attempts.
      if (!m_->waitFor(runCtx, m_->opts.secConnStartRetryPeriod)) break;
    }
    // Closed on success and on giving up alike. It promises that this task no longer touches the
    // handler, which finishRun and shutdown rely on before they take it.
    r->waitForStartup.Close();
  });
}

// One start attempt, with a fresh handler each time. Success means that Start was accepted, not
// that the tunnel is active.
rt::Error secConn::processSecConnStart(const rt::Context& ctx, const SecureConnectionConfig& cfg,
                                       const std::shared_ptr<run>& r) {
  const rt::SysTime now = m_->clock.Now();
  int64_t offset = 0;
  if (m_->opts.tzOffset) {
    offset = m_->opts.tzOffset(now);
  } else {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Seconds east of UTC, for example 7200 for a zone two hours ahead.
    offset = tm.tm_gmtoff;
  }
  if (m_->opts.tunnelLogger) {
    m_->opts.tunnelLogger->Infof(text::kTunnelLogStart, rfc3339(now, offset), m_->opts.buildInfo);
  }
  tunnel::HandlerConfig hc;
  hc.Logger = m_->opts.tunnelLogger;
  hc.V4DiscoveryServerAddr =
      prepareDiscoveryAddress(cfg.V4DiscoveryServerInfo.Addresses, cfg.V4DiscoveryServerInfo.Ports);
  hc.V6DiscoveryServerAddr =
      prepareDiscoveryAddress(cfg.V6DiscoveryServerInfo.Addresses, cfg.V6DiscoveryServerInfo.Ports);
  hc.EnterpriseName = m_->getData(ctx).EnterpriseName;
  hc.PAGInfoGetter = std::make_shared<pagInfoGetterRef>(this);
  hc.ProfileGetter = std::make_shared<profileGetterRef>(this);
  // Holding r keeps the run alive while the handler can still call back. As the run also owns the
  // handler, this circle is broken by taking the handler out of the run at the stop.
  hc.EventHandler = [this, r](const tunnel::Event& ev) { onTunnelEvent(r, ev); };
  const auto& n = cfg.NetworkUnstabilityConfig;
  hc.ConsecutiveDiscoveryFailures = n.ConsecutiveDiscoveryFailures;
  hc.ConsecutiveGetPAGInfoFailures = n.ConsecutiveGetPAGInfoFailures;
  hc.ConsecutiveGetProfileFailures = n.ConsecutiveGetProfileFailures;
  hc.HBFailureWindowInterval = hbFailureWindowInterval(n.HBFailureWindowIntervalSec);
  hc.HBFailureWindowThreshold = n.HBFailureWindowThreshold;
  std::unique_ptr<TunnelHandler> h = m_->opts.newTunnelHandler(std::move(hc));
  if (!h) return rt::NewError("no tunnel handler");
  // Stays valid after the move into the run: nobody takes the handler out before this task has
  // closed waitForStartup.
  TunnelHandler* raw = h.get();
  std::unique_ptr<TunnelHandler> old;
  {
    std::lock_guard lk(r->mu);
    old = std::move(r->handler);
    r->handler = std::move(h);
  }
  // Destroyed outside the run's lock, since joining can take time, and before the new handler
  // starts, so that two never work at once.
  old.reset();  // a handler whose start failed; its destructor joins what it had started
  return raw->Start();
}

// Runs on the tunnel's side. The queue of ten is shared by all runs, so each event carries its
// run's number for monitorTunnelEvents to check.
void secConn::onTunnelEvent(const std::shared_ptr<run>& r, const tunnel::Event& ev) {
  // Waits while the queue is full, but never for a run whose event task has ended: its events are
  // of no use to anyone and the handler's stop must not hang on them.
  rt::Select()
      .Send(tunnelEvents_, taggedEvent{r->id, ev}, [](bool) {})
      .Recv(r->monitorTunnelEvents, [](std::optional<rt::Empty>) {})
      .Wait();
}

void secConn::monitorTunnelEvents(std::shared_ptr<run> r) {
  // Not the run's context: that one is cancelled at the start of a stop, while events must still
  // be handled until the handler has stopped.
  const rt::Context ctx = rt::Context::Background();
  for (;;) {
    std::optional<taggedEvent> ev;
    bool stop = false;
    rt::Select()
        .Recv(r->monitorTunnelEvents, [&stop](std::optional<rt::Empty>) { stop = true; })
        .Recv(tunnelEvents_, [&ev](std::optional<taggedEvent> v) { ev = std::move(v); })
        .Wait();
    if (stop) return;
    // Events of an earlier run are never replayed into this one.
    if (ev && ev->run == r->id) handleTunnelEvent(ctx, ev->ev);
  }
}

void secConn::handleTunnelEvent(const rt::Context& ctx, const tunnel::Event& ev) {
  // Stored before the UI is told, because UIInfo reads the details from this event.
  setLastTunnelEvent(ev);
  // Any state but the two below shows as connecting, a failed one included; the finer state comes
  // from toUISecConnState.
  ui::SecConnStatus s = ui::SecConnStatusConnecting;
  if (ev.State == tunnel::State::AlreadyInEnterpriseNetwork) s = ui::SecConnStatusAlreadyInNetwork;
  if (ev.State == tunnel::State::TunnelActive) s = ui::SecConnStatusConnected;
  setAndSendSecConnStatusUpdateToUI(ctx, s);
}

// Cancels the run, waits until its start task has ended and then finishes it. If ctx ends first,
// the run is parked in lingering_ and the UI stays at disconnecting until a later stop or start
// finishes it.
void secConn::stopSecConn(const rt::Context& ctx) {
  logging::Infof(text::kStoppingSecConn);
  setAndSendSecConnStatusUpdateToUI(ctx, ui::SecConnStatusDisconnecting);
  // A run that an earlier stop left behind is the one to stop when none is current.
  std::shared_ptr<run> r = curr_ ? std::move(curr_) : std::move(lingering_);
  if (!r) {
    // Nothing to stop, yet the UI was just told "disconnecting", so it must still get the final
    // state.
    setLastTunnelEvent({});
    setAndSendSecConnStatusUpdateToUI(ctx, ui::SecConnStatusDisconnected);
    return;
  }
  r->cancel();
  bool started = false;
  rt::Select()
      .Recv(r->waitForStartup, [&started](std::optional<rt::Empty>) { started = true; })
      .Done(ctx, [] {})
      .Wait();
  if (!started) {
    logging::Errorf(text::kSecConnStopContextError, ctx.Err());
    // Kept, and finished before any new start.
    lingering_ = std::move(r);
    return;
  }
  finishRun(ctx, r);
}

// Must be called after waitForStartup was closed. The handler stops first while its events are
// still drained, then the event task is released, and last the cleared event and the final status
// go out.
void secConn::finishRun(const rt::Context& ctx, const std::shared_ptr<run>& r) {
  std::unique_ptr<TunnelHandler> h;
  {
    std::lock_guard lk(r->mu);
    h = std::move(r->handler);
  }
  if (h) {
    if (rt::Error err = h->Stop(rt::Context::Background())) {
      logging::Errorf(text::kSecConnStopError, err);
    }
    h.reset();
  }
  r->monitorTunnelEvents.Close();
  setLastTunnelEvent({});
  setAndSendSecConnStatusUpdateToUI(ctx, ui::SecConnStatusDisconnected);
}

// The run was already cancelled by the stop that left it behind, so this just waits for its start
// task and then completes that stop.
bool secConn::finishLingeringRun(const rt::Context& ctx) {
  if (!lingering_) return true;
  logging::Infof(text::kWaitingForLingeringRun);
  bool started = false;
  rt::Select()
      .Recv(lingering_->waitForStartup, [&started](std::optional<rt::Empty>) { started = true; })
      .Done(ctx, [] {})
      .Wait();
  if (!started) {
    logging::Errorf(text::kSecConnStopContextError, ctx.Err());
    // The run stays in lingering_, and startSecConn gives up rather than start a second handler.
    return false;
  }
  std::shared_ptr<run> r = std::move(lingering_);
  finishRun(ctx, r);
  return true;
}

// Runs on the caller's context without the stop timeout that a switch-off uses.
void secConn::restartSecConn(const rt::Context& ctx, const SecureConnectionConfig& cfg) {
  stopSecConn(ctx);
  if (lingering_) return;  // the stop gave up: no new run beside the old one
  startSecConn(ctx, cfg);
}

// ---- Gateway list and preference ----

ui::Response secConn::GetPAGList(const rt::Context& ctx) {
  const std::string label = common::MsgLabel(ctx);
  ui::Response resp;
  if (!m_->opts.pagListFetcher) {
    logging::Errorf(text::kPAGListFetchFailure, label, "no controller");
    resp.Type = ui::ResponseTypePAGListFailure;
    return resp;
  }
  agentctl::PAGListOpts o;
  o.SupportedAlgos = getSupportedTunnelAlgos();
  auto r = m_->opts.pagListFetcher->FetchPAGList(ctx, o);
  if (!r) {
    logging::Errorf(text::kPAGListFetchFailure, label, r.error());
    goCheckControllerError(ctx, r.error());
    resp.Type = ui::ResponseTypePAGListFailure;
    return resp;
  }
  logging::Infof(text::kPAGList, label, ToString(r->List));
  // A reply may carry a renewed token. The result of storing it is dropped because the list is
  // good either way.
  if (!r->AToken.empty()) (void)m_->handleATokenUpdate(ctx, label, r->AToken);
  resp.PAGListing.PAGs = toUIPAGList(r->List);
  return resp;
}

std::vector<ui::PAGState> toUIPAGList(const oac::PAGListResponseV2& list) {
  std::vector<ui::PAGState> out;
  // The automatic row keeps its ID empty, which matches how a cleared preference is stored.
  ui::PAGState autoRow;
  autoRow.Name = text::kAutoPAGName;
  autoRow.Status = ui::PAGStatusActive;
  out.push_back(autoRow);
  for (const auto& p : list.PAGs) {
    ui::PAGState s;
    s.ID = p.ID;
    s.Type = toUIPAGType(p.Type);
    s.Name = p.Name;
    s.Location = p.Location;
    // A status other than these two words becomes the enum's default value instead of an error.
    s.Status = p.Status == "active"     ? ui::PAGStatusActive
               : p.Status == "inactive" ? ui::PAGStatusInactive
                                        : ui::PAGStatus{};
    s.City = p.City;
    s.Region = p.Region;
    s.Country = p.Country;
    s.Latitude = p.Latitude;
    s.Longitude = p.Longitude;
    s.ReplicaNumber = p.ReplicaNumber;
    out.push_back(s);
  }
  return out;
}

std::optional<ui::Response> secConn::SetPAGPreference(const rt::Context& ctx, const ui::PAG& pref) {
  std::string type;
  switch (pref.Type) {
    case ui::PAGTypeEdge:
      type = "edge";
      break;
    case ui::PAGTypeEdgeGroup:
      type = "edgeGroup";
      break;
    case ui::PAGTypeCreCluster:
      type = "creCluster";
      break;
    default:
      break;
  }
  // Asks for a restart, which is allowed here because this is a UI request and not the monitor's
  // task.
  handlePAGPreferenceUpdate(ctx, common::MsgLabel(ctx), pref.ID, type, true);
  // No direct answer: the UI learns of the change from the pushed preference update.
  return std::nullopt;
}

void secConn::handlePAGPreferenceUpdate(const rt::Context& ctx, const std::string& label,
                                        const std::string& id, const std::string& type,
                                        bool restart) {
  const UserPAGPreference old = m_->getData(ctx).PAGPreference;
  if (old.ID == id && old.Type == type) {
    logging::Infof(text::kNoChangeInPAGPreference, label);
    return;
  }
  // When the write fails the old preference stands, so neither the UI nor the monitor is told of a
  // change.
  if (rt::Error err = m_->updateUserPAGPreference(ctx, id, type)) {
    logging::Errorf(text::kUpdatePAGPreferenceFailed, label, err);
    return;
  }
  // Sent before the restart, since that call blocks until the monitor has stopped the old run and
  // begun a new one.
  push(ctx, ui::UpdateTypePAGPreference);
  if (restart && getSubscriptionStatus() == secConnEnabled) {
    if (getLastTunnelEvent().PAGDetails.DeviceUID == id) {
      logging::Infof(text::kPreferredPAGSameAsCurrent, label);
      return;
    }
    // The empty configuration is fine: for this trigger the monitor restarts with the one it
    // holds.
    UpdateStatusSync(ctx, true, pagPreferenceTrigger, {});
  }
  // Read again so that the log line shows what was really stored.
  const Data d = m_->getData(ctx);
  logging::Infof(text::kPAGPreferenceUpdated, label, d.UserName, old.ID, old.Type,
                 d.PAGPreference.ID, d.PAGPreference.Type);
}

}  // namespace zeltagent
