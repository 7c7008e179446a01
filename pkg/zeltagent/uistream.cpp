// The user interfaces' side: subscriptions, the agent-information snapshot, pushes, and the
// requests whose work belongs to the secure-connection and gateway services.

#include "pkg/log/log.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/texts.h"

namespace zeltagent {

namespace {

// Each writer of a UI connection sets this deadline before its write.
constexpr auto kUIWriteTimeout = std::chrono::seconds(2);

// Why a request to the gateway service cannot be served now, logged under `label`; nullopt when it
// can. The monitor is asked only for an activated device.
std::optional<ui::ResponseType> gatewayRefusal(bool activated, const SecConnMonitor* monitor,
                                               bool haveGatewayService, const std::string& label) {
  if (!activated) {
    logging::Errorf(text::kDeviceNotActivated, label);
    return ui::ResponseTypeNotActivated;
  }
  // The null test has to stay first, because the || stops there and the monitor is not
  // dereferenced. The three cases share one answer: a subscribed monitor without a gateway service
  // is still reported as not subscribed.
  if (monitor == nullptr || !monitor->IsSubscribed() || !haveGatewayService) {
    logging::Errorf(text::kSecConnNotSubscribed, label);
    return ui::ResponseTypeSecConnNotSubscribed;
  }
  return std::nullopt;
}

}  // namespace

// ---- Subscribers ----

void userClientMgr::subscribe(const std::shared_ptr<tcp::Conn>& conn) {
  std::unique_lock lk(cmu_);
  // Keyed by connection id, so subscribing the same connection twice keeps one entry and it gets
  // each push once. The map holds a shared pointer, which keeps the connection object alive until
  // it is unsubscribed.
  clients_[conn->id()] = conn;
}

// Matches by id, and an id that is not in the map is ignored, so calling this for a connection
// that never subscribed, or calling it twice, does no harm.
void userClientMgr::unsubscribe(const std::shared_ptr<tcp::Conn>& conn) {
  std::unique_lock lk(cmu_);
  clients_.erase(conn->id());
}

size_t userClientMgr::size() const {
  std::shared_lock lk(cmu_);
  return clients_.size();
}

// Returns true if at least one client took the whole write without error, and false if there are
// no clients or all of them failed. One failing client does not keep the others from being served.
bool userClientMgr::sendDataToAllClients(const std::string& json) {
  // Held during the writes as well, so subscribe and unsubscribe wait until the push is over.
  // Nothing called from the loop may subscribe or unsubscribe on this thread, as it would wait for
  // its own lock.
  std::shared_lock lk(cmu_);
  if (clients_.empty()) return false;
  logging::Infof(text::kUIEvent, json);
  // The newline ends the event, so a client can split the stream into lines.
  const std::string line = json + "\n";
  bool any = false;
  for (const auto& [id, conn] : clients_) {
    // The deadline is taken anew at each client's turn, so time spent on a slow one does not
    // shorten the next one's two seconds. Without a deadline the write is skipped, since it could
    // then hold the lock without limit.
    if (rt::Error err =
            conn->SetWriteDeadline(std::chrono::steady_clock::now() + kUIWriteTimeout)) {
      logging::Errorf(text::kUIEventDeadlineError, err);
      continue;
    }
    // A connection whose write fails stays subscribed until the UI server ends it.
    if (rt::Error err = conn->Write(line)) {
      logging::Errorf(text::kUIEventWriteError, err);
      continue;
    }
    any = true;
  }
  return any;
}

// ---- Agent information ----

ui::ActivationState Manager::Impl::getUIActivationState() const {
  std::shared_lock lk(devStateMu);
  return uiActivationState;
}

ui::AgentInfo Manager::Impl::getUIAgentInfo(const rt::Context& /*ctx*/) {
  // Read under a background context, so the caller's context, which is otherwise unused here, has
  // no influence on the snapshot.
  const Data d = getData(rt::Context::Background());
  ui::AgentInfo info;
  info.State = getUIActivationState();
  ui::UserInfo user;
  user.Email = d.UserName;
  user.PreferredPAG.ID = d.PAGPreference.ID;
  user.PreferredPAG.Type = toUIPAGType(d.PAGPreference.Type);
  info.User = std::move(user);
  info.EntName = d.EnterpriseDisplayName;
  info.DeviceName = d.DeviceName;
  ui::Features features;
  features.DataAvailable = genericInfo.getFeatureAuditSuccess();
  const SecConnMonitor* monitor = opts.secConnMonitor.get();
  // Without a subscribed monitor the user interface gets a default SecConnInfo, and UIInfo is not
  // called.
  features.SecConn = (monitor && monitor->IsSubscribed()) ? monitor->UIInfo() : ui::SecConnInfo{};
  ui::AgentCloudConfig config;
  config.DeactivationConfig = toUIDeactivationConfig(cfg.getDeactivationConfig());
  features.AgentCloudConfig = config;
  info.Features = std::move(features);
  return info;
}

ui::KaltoEvent Manager::Impl::uiEvent(ui::EventType type, std::optional<ui::Response> response,
                                      const rt::Context& ctx) {
  ui::KaltoEvent ev;
  ev.Type = type;
  ev.Response = std::move(response);
  // Taken when the event is built. The gateway requests call this after their service has
  // returned, so the snapshot is read after that work.
  ev.AgentInfo = getUIAgentInfo(ctx);
  return ev;
}

void Manager::Impl::sendUpdatesToUI(const rt::Context& ctx, ui::UpdateType type) {
  ui::KaltoEvent ev = uiEvent(ui::EventTypeUpdate, std::nullopt, ctx);
  ev.UpdateType = type;
  std::string json;
  // A failure to encode is logged and drops this push for all subscribers; the exception does not
  // reach the code that caused the update.
  try {
    json = ev.String();  // encoded once, the same bytes for every subscriber
  } catch (const std::exception& e) {
    logging::Errorf(text::kUIEventMarshalError, e.what(),
                    rt::Sprintf("{Type:%d UpdateType:%d}", static_cast<int>(ev.Type),
                                static_cast<int>(ev.UpdateType)));
    return;
  }
  clients.sendDataToAllClients(json);
}

void Manager::Impl::setAndSendDeviceStateUpdateToUI(const rt::Context& ctx,
                                                    ui::ActivationState state) {
  {
    // The inner block releases the lock before the push. sendUpdatesToUI reads the state back
    // through getUIActivationState, which locks the same mutex, so holding it any longer would
    // block this thread on itself.
    std::unique_lock lk(devStateMu);
    uiActivationState = state;
  }
  sendUpdatesToUI(ctx, ui::UpdateTypeActivationState);
}

// ---- Requests ----

ui::KaltoEvent Manager::Impl::processEventSubscribeReq(const rt::Context& ctx,
                                                       const std::shared_ptr<tcp::Conn>& conn) {
  // Subscribed first: a push made meanwhile may reach the connection before this reply.
  clients.subscribe(conn);
  // The snapshot is read after subscribing, so a state change in between is not lost: it shows in
  // this reply, in a push, or in both.
  ui::KaltoEvent ev = uiEvent(ui::EventTypeUpdate, std::nullopt, ctx);
  logging::Infof(text::kNewSubscription, common::MsgLabel(ctx), ev.String());
  return ev;
}

// Returns nothing to the requester, so a refusal appears only in the log. The checks run from
// activation to subscription to the user toggle, and the first that fails is the one logged.
void Manager::Impl::processSecConnToggleTrigger(const rt::Context& ctx, bool enable) {
  const std::string label = rt::Sprintf(text::kSecConnToggleLabel, common::MsgLabel(ctx),
                                        enable ? text::kSecConnEnabled : text::kSecConnDisabled);
  logging::Infof(text::kRequestReceived, label);
  SecConnMonitor* monitor = opts.secConnMonitor.get();
  if (!isActivated(ctx)) {
    logging::Errorf(text::kDeviceNotActivated, label);
  } else if (monitor == nullptr || !monitor->IsSubscribed()) {
    logging::Errorf(text::kSecConnNotSubscribed, label);
  } else if (monitor->IsToggleDisabled()) {
    logging::Errorf(text::kUserToggleDisabled, label);
  } else {
    // Passes the monitor's own current configuration back to it, so the toggle changes the wanted
    // status and brings no new configuration.
    monitor->UpdateStatusSync(ctx, enable, userToggleTrigger, monitor->CurrentConfig());
  }
}

ui::KaltoEvent Manager::Impl::processGetPAGList(const rt::Context& ctx) {
  const std::string label = rt::Sprintf(text::kGetPAGListLabel, common::MsgLabel(ctx));
  logging::Infof(text::kReceived, label);
  ui::Response resp;
  if (auto refused = gatewayRefusal(isActivated(ctx), opts.secConnMonitor.get(),
                                    opts.gatewayService != nullptr, label)) {
    // A refusal still yields a full event: the response carries the reason as its type, and the
    // agent information is attached as usual.
    resp.Type = *refused;
  } else {
    // The label travels in the context, which lets the service log under the same request label.
    resp = opts.gatewayService->GetPAGList(withLabel(ctx, label));
  }
  return uiEvent(ui::EventTypePAGList, std::move(resp), ctx);
}

std::optional<ui::KaltoEvent> Manager::Impl::processSetPAGPreference(const rt::Context& ctx,
                                                                     const ui::KaltoRequest& req) {
  const std::string label = rt::Sprintf(text::kSetPAGPreferenceLabel, common::MsgLabel(ctx));
  logging::Infof(text::kReceivedPreference, label, req.PAGPreference.ID,
                 static_cast<int>(req.PAGPreference.Type));
  ui::Response resp;
  if (auto refused = gatewayRefusal(isActivated(ctx), opts.secConnMonitor.get(),
                                    opts.gatewayService != nullptr, label)) {
    resp.Type = *refused;
  } else {
    auto r = opts.gatewayService->SetPAGPreference(withLabel(ctx, label), req.PAGPreference);
    // An empty result from the service means there is no event to return, so the caller has to
    // handle nullopt. A refusal above is different, as it does produce an event.
    if (!r) return std::nullopt;
    resp = std::move(*r);
  }
  return uiEvent(ui::EventTypePAGPreference, std::move(resp), ctx);
}

}  // namespace zeltagent
