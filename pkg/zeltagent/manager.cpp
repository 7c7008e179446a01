// Construction, run and stop, and the device state machine: the state observer is the one task
// that applies device-state changes; every other task only hands it a state.

#include "pkg/zeltagent/manager.h"

#include "pkg/log/log.h"
#include "pkg/rt/process.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/secconn.h"
#include "pkg/zeltagent/texts.h"

namespace zeltagent {

std::string ToString(deviceState s) {
  // There is no default branch, so compilers can warn when a new enumerator is left out. A value
  // outside the list leaves the switch and prints its number, 9 as "unknown state:[9]".
  switch (s) {
    case deviceStateInit:
      return "init";
    case deviceStateActivated:
      return "activated";
    case deviceStateDeactivated:
      return "deactivated";
    case deviceStateStopped:
      return "stopped";
  }
  return rt::Sprintf(text::kUnknownState, static_cast<int>(s));
}

// The later initialisers read opts, not o, which has already been moved from. This relies on opts
// and clock being declared before qr and diagManager in the struct.
Manager::Impl::Impl(ManagerOpts o)
    : opts(std::move(o)),
      clock(opts.clock ? *opts.clock : rt::SystemClock()),
      qr(opts.uaGetter, opts.qrTTL, clock),
      diagManager(opts.diagManager) {
  std::tie(root, cancel) = rt::WithCancel(rt::Context::Background());
}

Manager::Impl::~Impl() {
  // The order matters: cancelling lets the tasks end, joining makes sure none still uses these
  // members, and only then is the secure connection shut down.
  cancel();
  tasks.Wait();
  if (secConnImpl) secConnImpl->shutdown();
}

// True means that the observer has received the state, not that the transition is finished. With
// no observer running, the call blocks until one of the two contexts ends.
bool Manager::Impl::announceState(const rt::Context& ctx, deviceState state) {
  // Once the manager is stopping nobody takes states any more: give the hand-off up then too,
  // so that no request handler waits for ever.
  bool taken = false;
  rt::Select()
      .Done(ctx, [] {})
      .Done(root, [] {})
      .Send(stateChangeChannel, state, [&taken](bool ok) { taken = ok; })
      .Wait();
  return taken;
}

void Manager::Impl::localDeactivate() {
  // The caller must not hold mu already, as the mutex is not recursive.
  std::lock_guard lk(mu);
  // The background context keeps a concurrent stop from cutting the deletion short.
  if (rt::Error err = opts.dataStore->DeleteZeltAgentData(rt::Context::Background())) {
    logging::Errorf(text::kDeleteAgentDataError, err);
    // A record that cannot be deleted would still hold its token, and Run would activate from it
    // at the next start; the process ends with status 1 instead of carrying on as deactivated.
    if (opts.exitProcess) {
      opts.exitProcess(1);
    } else {
      rt::Exit(1);
    }
  }
  certsLoadedInMemory = false;
  logging::Infof(text::kLocalDeactivationComplete);
}

void Manager::Impl::runStateObserver(rt::Context rootCtx) {
  // The destructor closes the channel on whichever way the function returns. Stop waits for
  // exactly this, and as the first local it is destroyed last.
  struct CloseOnExit {
    const rt::Chan<rt::Empty>& ch;
    ~CloseOnExit() { ch.Close(); }
  } closeOnExit{shutdownDone};

  SecConnMonitor* monitor = opts.secConnMonitor.get();
  if (monitor) {
    tasks.Go([this, monitor, rootCtx] {
      monitor->Run(rootCtx);
      monitorDone.Close();
    });
  } else {
    monitorDone.Close();
  }

  deviceState curr = deviceStateInit;
  std::optional<rt::CancelFunc> loopCancel;
  // A placeholder that no loop will close; each activation puts a new channel in its place.
  rt::Chan<rt::Empty> loopDone(0);
  // Transitions use a context that is never cancelled, so one that has begun runs to its end even
  // while the manager stops.
  const rt::Context bg = rt::Context::Background();

  auto stopSecConn = [&] {
    if (monitor) monitor->UpdateStatusSync(bg, false, deviceStateTrigger, {});
  };

  // One state is taken and fully applied before the next is received, so transitions cannot
  // overlap and further senders wait.
  for (;;) {
    std::optional<deviceState> next;
    bool ended = false;
    rt::Select()
        .Done(rootCtx, [&ended] { ended = true; })
        .Recv(stateChangeChannel, [&next](std::optional<deviceState> s) { next = s; })
        .Wait();
    if (ended || !next) break;
    const deviceState s = *next;
    logging::Infof(text::kDeviceStateChange, ToString(curr), ToString(s));
    // A repeated state is logged but has no effect; a second "activated" would otherwise start
    // another connect loop.
    if (s == curr) continue;
    switch (s) {
      case deviceStateActivated: {
        setAndSendDeviceStateUpdateToUI(bg, ui::ActivationStateActivated);
        // The token and the domain prefix are handed over before the connect loop starts, so the
        // loop does not begin without them.
        if (opts.onATokenUpdate) opts.onATokenUpdate(getData(bg).ActToken);
        const std::string prefix = getData(bg).AgentCtlDomainPrefix;
        if (!prefix.empty() && opts.onAgentCtlDomainPrefixFound) {
          opts.onAgentCtlDomainPrefixFound(prefix);
        }
        if (loopCancel) (*loopCancel)();
        auto [loopCtx, c] = rt::WithCancel(rootCtx);
        loopCancel = c;
        loopDone = rt::Chan<rt::Empty>(0);
        // The context is captured under a new name because plain capture of a structured binding
        // is not allowed before C++20.
        tasks.Go([this, loopCtx = loopCtx, done = loopDone] { runConnectLoop(loopCtx, done); });
        curr = deviceStateActivated;
        break;
      }
      case deviceStateDeactivated: {
        if (loopCancel) (*loopCancel)();
        // Only an activated device has a loop to wait for. Going from init straight to
        // deactivated, loopDone is still the placeholder, and receiving from it would block for
        // ever.
        if (curr == deviceStateActivated) loopDone.Recv();
        stopSecConn();
        if (monitor) {
          monitor->HandleDeviceStateChange(deviceStateDeactivated);
          monitor->Reset();
        }
        // The empty values take back what activation handed to the callbacks. A failure to clear
        // the certificate is logged and does not stop the deactivation.
        if (opts.onATokenUpdate) opts.onATokenUpdate("");
        if (opts.onAgentCtlDomainPrefixFound) opts.onAgentCtlDomainPrefixFound("");
        if (opts.onCertsFound) {
          if (rt::Error err = opts.onCertsFound(CertData{})) {
            logging::Errorf(text::kOnCertsFoundError, err);
          }
        }
        // The record goes only after the connect loop has ended, so that loop cannot write to it
        // afterwards. The UI is told last, when the local state is already reset.
        localDeactivate();
        resetLocalStates();
        logging::Infof(text::kDeviceDeactivated);
        setAndSendDeviceStateUpdateToUI(bg, ui::ActivationStateNotActivated);
        curr = deviceStateDeactivated;
        break;
      }
      default:
        curr = s;
        break;
    }
  }

  if (curr == deviceStateActivated) {
    // The loop's context is a child of the root, so the root's end has already asked it to finish.
    loopDone.Recv();
    stopSecConn();
  }
  // Told also when the device is not activated, so that the monitor's task can be joined.
  if (monitor) monitor->HandleDeviceStateChange(deviceStateStopped);
  if (loopCancel) (*loopCancel)();
}

Manager::Manager(ManagerOpts opts) {
  // Both calls need the options before they are moved into Impl, whereas attaching needs the
  // finished Impl and so comes after.
  prepareSecConn(opts);
  std::shared_ptr<secConn> sc = findSecConn(opts);
  impl_ = std::make_unique<Impl>(std::move(opts));
  if (sc) {
    sc->attach(*impl_);
    impl_->secConnImpl = std::move(sc);
  }
}

// Defaulted here because deleting Impl needs its full definition, which the public header only
// declares.
Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(ManagerOpts opts) {
  return std::make_unique<Manager>(std::move(opts));
}

void Manager::SetDiagManager(std::shared_ptr<DiagManager> diag) {
  std::lock_guard lk(impl_->diagMu);
  impl_->diagManager = std::move(diag);
}

rt::Error Manager::Run() {
  Impl& m = *impl_;
  // The exchange lets just the first caller through; later calls return success without starting a
  // second observer.
  if (m.running.exchange(true)) return {};
  // The observer must be started before the state is announced, since the hand-off below waits for
  // a receiver.
  m.tasks.Go([&m] { m.runStateObserver(m.root); });
  const Data d = m.getData(m.root);
  if (!d.ActToken.empty()) {
    logging::Infof(text::kAlreadyActivated, d.DeviceUID);
    m.announceState(m.root, deviceStateActivated);
  } else {
    logging::Infof(text::kNotYetActivated);
  }
  return {};
}

rt::Error Manager::Stop(const rt::Context& ctx) {
  Impl& m = *impl_;
  m.cancel();
  // If Run was never called, nothing would close the two channels, and waiting for them would last
  // until the caller's context ended.
  if (!m.running.load()) return {};
  // Both waits share the one budget in ctx: time spent on the observer is no longer available for
  // the monitor.
  for (const rt::Chan<rt::Empty>* done : {&m.shutdownDone, &m.monitorDone}) {
    rt::Error out;
    rt::Select()
        .Recv(*done, [](std::optional<rt::Empty>) {})
        .Done(ctx, [&out, &ctx] { out = ctx.Err(); })
        .Wait();
    // Past the budget the tasks finish on their own; the destructor joins them.
    if (out) return out;
  }
  // Every task has ended or is returning: joining costs nothing now.
  m.tasks.Wait();
  return {};
}

rt::Result<std::optional<message::Response>> Manager::ProcessAgentServerMessage(
    const rt::Context& ctx, const message::Request& req) {
  if (req.Type != message::TypeDeactivationRequest) return rt::NewError(text::kInvalidMessageType);
  return impl_->processCLIDeactivationReq(ctx, req);
}

rt::Result<std::optional<ui::KaltoEvent>> Manager::ProcessUIServerMessage(
    const rt::Context& ctx, const std::shared_ptr<tcp::Conn>& conn, const ui::KaltoRequest& req) {
  Impl& m = *impl_;
  // An empty optional means that no reply is sent, which is how the toggle and unknown types end.
  switch (req.Type) {
    case ui::RequestTypeSubscribe:
      return std::optional<ui::KaltoEvent>(m.processEventSubscribeReq(ctx, conn));
    case ui::RequestTypeActivation:
      return m.processUIActivationReq(ctx, req);
    case ui::RequestTypeDeactivation:
      return m.processUIDeactivationReq(ctx, req);
    case ui::RequestTypeSecConnToggle:
      m.processSecConnToggleTrigger(ctx, req.EnableSecConn);
      return std::optional<ui::KaltoEvent>();
    case ui::RequestTypeFeedback:
      return std::optional<ui::KaltoEvent>(m.processFeedbackRequest(ctx, req));
    case ui::RequestTypePAGList:
      return std::optional<ui::KaltoEvent>(m.processGetPAGList(ctx));
    case ui::RequestTypePAGPreference:
      return m.processSetPAGPreference(ctx, req);
    case ui::RequestTypeActivationQR:
      return std::optional<ui::KaltoEvent>(m.processUIGetActivationQR(ctx, req));
    default:
      return std::optional<ui::KaltoEvent>();
  }
}

void Manager::HandleUIClientDisconnect(const rt::Context& /*ctx*/,
                                       const std::shared_ptr<tcp::Conn>& conn) {
  impl_->clients.unsubscribe(conn);
}

}  // namespace zeltagent
