// The manager's inner parts, shared by its source files and reached directly by its tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/common/msgctx.h"
#include "pkg/rt/chan.h"
#include "pkg/rt/task.h"
#include "pkg/zeltagent/manager.h"

namespace zeltagent {

// ---- Activation QR holder ----

// The QR code's content: written as compact JSON, "ichash" then "tua".
struct qrInfo {
  std::string Hash;  // "ichash": SHA-256 of the random text, lower-case hex
  std::string UA;    // "tua": the User-Agent, escaped as a URL query component
};

// A random (version 4) UUID in canonical text form, from the secure random source.
rt::Result<std::string> generateQRHash();
// The QR text for a random text and a User-Agent.
std::string generateQRCode(const std::string& hash, const std::string& userAgent);

// Holds the one-time code and the random text behind it. Thread-safety: its own lock.
class qrManager {
 public:
  qrManager(std::function<std::string(const rt::Context&)> uaGetter, rt::Duration ttl,
            rt::Clock& clock);

  struct Info {
    std::string code;
    std::string hash;
    bool expired = false;
  };
  // The current code; an expired one (or none yet) is replaced first and reported expired.
  Info getQRInfo();
  void regenerateQRCode();

 private:
  void regenerateQRCodeUnsafe();  // requires mu_

  std::mutex mu_;
  const std::function<std::string(const rt::Context&)> uaGetter_;
  std::string hash_;
  std::string code_;
  rt::SysTime validity_{};  // the zero time: no code yet
  const rt::Duration ttl_;
  rt::Clock& clock_;
};

// ---- Controller domain prefix ----

std::string deriveServerDomainPrefixFromServiceID(const ServiceIDTable& table,
                                                  std::string_view serviceID);
// "" without an error for an empty path or a missing file; "file[%s]: %w" for other failures.
rt::Result<std::string> getServerDomainPrefixFromFile(const std::string& path);
// The service ID's prefix, else the file's; a prefix that is not a plain host-name text is
// refused with a log line and counts as none.
std::string getServerDomainPrefix(const std::string& label, const ServiceIDTable& table,
                                  std::string_view serviceID, const std::string& path);
// Only letters, digits, "-" and ".", in labels that are not empty.
bool isHostNameText(std::string_view s);

// ---- Small state holders ----

class agentCfg {
 public:
  std::string getDeactivationConfig() const;
  void setDeactivationConfig(const std::string& policy);
  void reset();

 private:
  mutable std::shared_mutex mu_;
  std::string deactivationConfig_;
};

class agentGenericInfo {
 public:
  bool getFeatureAuditSuccess() const;
  void setFeatureAuditSuccess();
  void reset();

 private:
  mutable std::shared_mutex mu_;
  bool featureAuditSuccessOnce_ = false;
};

// The subscribed UI connections.
class userClientMgr {
 public:
  void subscribe(const std::shared_ptr<tcp::Conn>& conn);
  void unsubscribe(const std::shared_ptr<tcp::Conn>& conn);
  // Writes `json` and a line feed to every subscriber (logged first); nothing and no log line
  // without subscribers. True when at least one write succeeded.
  bool sendDataToAllClients(const std::string& json);
  size_t size() const;

 private:
  mutable std::shared_mutex cmu_;
  std::map<uint64_t, std::shared_ptr<tcp::Conn>> clients_;
};

// ---- Text forms ----

std::string ToString(const agentctl::DiscoveryServerInfo& d);
std::string ToString(const agentctl::NetworkUnstabilityConfig& c);
std::string ToString(const SecureConnectionConfig& c);
std::string ToString(const FeatureAudit& a);
// The gateway list as the log prints it: every row with its field names, the embedded gateway in
// braces, "{PAGs:[{PAG:{ID:g1 Type:edge} Name:Paris ... ReplicaNumber:2} ...]}".
std::string ToString(const orvantaagentcontroller::PAGState& p);
std::string ToString(const orvantaagentcontroller::PAGListResponseV2& l);

// The deactivation policy as the UI numbers it.
ui::DeactivationConfig toUIDeactivationConfig(const std::string& policy);
// A stored gateway type as the UI numbers it.
ui::PAGType toUIPAGType(const std::string& type);

// ---- The manager ----

class secConn;

struct Manager::Impl {
  explicit Impl(ManagerOpts o);
  ~Impl();

  // Record (the only writer of the device record).
  Data getData(const rt::Context& ctx);
  rt::Error updateRecord(const rt::Context& ctx, const std::function<void(Data&)>& change);
  rt::Error updateAToken(const rt::Context& ctx, const std::string& token);
  rt::Error updateEnterpriseInfo(const rt::Context& ctx, const std::string& name,
                                 const std::string& displayName);
  rt::Error updateDeviceInfo(const rt::Context& ctx, const std::string& deviceName);
  rt::Error updateUserPAGPreference(const rt::Context& ctx, const std::string& id,
                                    const std::string& type);
  rt::Error storeActivationInfo(const rt::Context& ctx, const agentctl::ActivationInfo& info,
                                const std::string& domainPrefix);
  rt::Error storeCerts(const rt::Context& ctx, const std::string& keyPEM,
                       const agentctl::CertsInfo& certs);
  bool isActivated(const rt::Context& ctx) { return !getData(ctx).ActToken.empty(); }

  // State machine.
  void runStateObserver(rt::Context root);
  // Hands a state to the observer: true once taken; false when `ctx` or the manager ended first.
  bool announceState(const rt::Context& ctx, deviceState state);
  void localDeactivate();
  void resetLocalStates();

  // Enrolment.
  rt::Error processActivationReq(const rt::Context& ctx, const std::string& code,
                                 const std::string& serviceID);
  std::optional<ui::KaltoEvent> processUIActivationReq(const rt::Context& ctx,
                                                       const ui::KaltoRequest& req);
  ui::KaltoEvent processUIGetActivationQR(const rt::Context& ctx, const ui::KaltoRequest& req);

  // Deactivation.
  rt::Error processDeactivationReq(const rt::Context& ctx, const std::string& password);
  std::optional<ui::KaltoEvent> processUIDeactivationReq(const rt::Context& ctx,
                                                         const ui::KaltoRequest& req);
  rt::Result<std::optional<message::Response>> processCLIDeactivationReq(
      const rt::Context& ctx, const message::Request& req);
  void checkAndHandleControllerError(const rt::Context& ctx, const rt::Error& err);

  // Certificates.
  rt::Error loadCerts(const rt::Context& ctx);
  rt::Error getAndStoreCerts(const rt::Context& ctx);

  // Connect loop and audits.
  void runConnectLoop(rt::Context ctx, rt::Chan<rt::Empty> done);
  rt::Error connect(const rt::Context& ctx);
  void startFeatureAuditor(const rt::Context& ctx);
  void auditOnce(const rt::Context& ctx, bool& success, rt::Duration& period);
  void monitorFeatureUpdate(const rt::Context& ctx);
  // Waits `d` on the manager's clock; false when `ctx` ended first.
  bool waitFor(const rt::Context& ctx, rt::Duration d);

  // Cloud configuration.
  void updateCloudConfig(const rt::Context& ctx, const FeatureAudit& audit);
  rt::Error handleATokenUpdate(const rt::Context& ctx, const std::string& label,
                               const std::string& token);

  // UI stream.
  ui::AgentInfo getUIAgentInfo(const rt::Context& ctx);
  ui::KaltoEvent uiEvent(ui::EventType type, std::optional<ui::Response> response,
                         const rt::Context& ctx);
  void sendUpdatesToUI(const rt::Context& ctx, ui::UpdateType type);
  void setAndSendDeviceStateUpdateToUI(const rt::Context& ctx, ui::ActivationState state);
  ui::ActivationState getUIActivationState() const;
  ui::KaltoEvent processEventSubscribeReq(const rt::Context& ctx,
                                          const std::shared_ptr<tcp::Conn>& conn);
  void processSecConnToggleTrigger(const rt::Context& ctx, bool enable);
  ui::KaltoEvent processFeedbackRequest(const rt::Context& ctx, const ui::KaltoRequest& req);
  // Builds the archive, uploads it and removes it: the response of a feedback that may be sent.
  ui::Response uploadFeedback(const rt::Context& ctx, const std::string& label,
                              const ui::KaltoRequest& req);
  ui::KaltoEvent processGetPAGList(const rt::Context& ctx);
  std::optional<ui::KaltoEvent> processSetPAGPreference(const rt::Context& ctx,
                                                        const ui::KaltoRequest& req);

  const ManagerOpts opts;
  rt::Clock& clock;

  std::mutex mu;           // enrolment, deactivation requests, local deletion of the record
  std::mutex dataStoreMu;  // every read-modify-write of the record
  mutable std::shared_mutex devStateMu;
  ui::ActivationState uiActivationState = ui::ActivationStateNotActivated;  // devStateMu

  const rt::Chan<deviceState> stateChangeChannel{0};
  const rt::Chan<rt::Empty> shutdownDone{0};
  // Closed when the secure-connection monitor's task has ended (at once without a monitor).
  const rt::Chan<rt::Empty> monitorDone{0};
  const rt::Chan<std::shared_ptr<const FeatureAudit>> featureUpdate{0};
  // Written by the connect loop; the observer clears it only after that loop has ended.
  bool certsLoadedInMemory = false;

  agentCfg cfg;
  agentGenericInfo genericInfo;
  userClientMgr clients;
  qrManager qr;

  std::mutex diagMu;
  std::shared_ptr<DiagManager> diagManager;  // diagMu

  // The root of every task: made at construction so that hand-offs can watch it from the start.
  rt::Context root;
  rt::CancelFunc cancel;
  std::atomic<bool> running{false};
  rt::Tasks tasks;  // the observer, the monitor, the connect loops
  // The manager's own secure connection, when it runs one; shut down before the parts above go.
  std::shared_ptr<secConn> secConnImpl;
};

// A child of `ctx` whose request label keeps its number and reads `label`.
rt::Context withLabel(const rt::Context& ctx, const std::string& label);

}  // namespace zeltagent

template <>
struct jsonx::Fields<zeltagent::qrInfo> {
  using T = zeltagent::qrInfo;
  static constexpr auto fields = std::make_tuple(Field("ichash", &T::Hash), Field("tua", &T::UA));
};
