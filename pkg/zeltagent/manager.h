// The agent manager: the device's life from enrolment to deactivation.
//
// One Manager per process. It owns the device state machine (a state observer task is the only
// reader of the device-state hand-off channel), enrols the device by QR code, obtains its client
// certificate, audits it with the controller on a period, applies the enterprise's names and
// deactivation policy, answers deactivation from the UI and the CLI, deactivates locally when the
// controller no longer knows the device, and pushes the agent's state to every subscribed user
// interface. It is the message processor of both loopback servers.
//
// Collaborators come in through ManagerOpts: the device record store, the controller client in its
// roles, the three controller-client callbacks (token, domain prefix, certificate), the
// diagnostics provider that feedback attaches, and the services of the secure connection and
// gateways, each optional: without one, its requests get the answers of a device whose feature is
// off. Every clock and period is an option, so tests move time by hand.
//
// Lifecycle: construct, Run once, Stop once, destroy. Stop cancels everything the manager runs
// and returns when the state observer has ended (after the connect loop and the secure connection
// have stopped) or when the caller's context ends, whichever comes first. The destructor cancels
// and joins every task the manager started.
//
// Thread-safety: the processors are called from the servers' tasks, any number at once. Lock order
// inside: the manager's request lock, then the controller client's lock (through the callbacks),
// the QR holder's lock or the record lock, then the store's own lock; the small holders' locks are
// innermost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/clients/http/agentctl/agentctl.h"
#include "pkg/common/message/message.h"
#include "pkg/common/message/ui/ui.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"
#include "pkg/server/tcp/server.h"
#include "pkg/zeltagent/data/data.h"
#include "tunnel/common/logger.h"
#include "tunnel/config.h"

namespace zeltagent {

// The controller roles the manager uses; the controller operations client implements all seven.
using Activator = agentctl::Activator;
using CertsGetter = agentctl::CertsGetter;
using FeatureAuditor = agentctl::FeatureAuditor;
using PAGInfoGetter = agentctl::PAGInfoGetter;
using SecConnProfileGetter = agentctl::SecConnProfileGetter;
using FeedbackUploader = agentctl::FeedbackUploader;
using PAGListFetcher = agentctl::PAGListFetcher;
using FeatureAudit = agentctl::FeatureAudit;
using SecureConnectionConfig = agentctl::SecureConnectionConfig;

// The device state that the state observer owns.
enum deviceState : int {
  deviceStateInit = 0,
  deviceStateActivated = 1,
  deviceStateDeactivated = 2,
  deviceStateStopped = 3,
};
// "init", "activated", "deactivated", "stopped", else "unknown state:[%d]".
std::string ToString(deviceState s);

// Why the secure-connection monitor is asked for a status.
enum secConnStatusUpdateTrigger : int {
  cloudConfigTrigger = 1,
  userToggleTrigger = 2,
  cloudActionTrigger = 3,
  deviceStateTrigger = 4,
  pagPreferenceTrigger = 5,
};

// The secure-connection monitor: the one task that decides to start, stop or restart the tunnel.
// The manager hands it the audits' feature flag and configuration, the user's toggle and the
// device-state changes. Implementations own their tunnel and its tasks.
class SecConnMonitor {
 public:
  virtual ~SecConnMonitor() = default;
  // The monitor loop, run on a task the manager owns; returns once told deviceStateStopped.
  virtual void Run(const rt::Context& ctx) = 0;
  // Hands over a status update and waits until the monitor has processed it; gives up the
  // hand-off when `ctx` ends first.
  virtual void UpdateStatusSync(const rt::Context& ctx, bool enabled,
                                secConnStatusUpdateTrigger trigger,
                                const SecureConnectionConfig& cfg) = 0;
  // Tells the monitor the device state without waiting for it.
  virtual void HandleDeviceStateChange(deviceState state) = 0;
  // Forgets what the controller and the user said (deactivation).
  virtual void Reset() = 0;
  // The controller enabled the secure connection for this device.
  virtual bool IsSubscribed() const = 0;
  virtual bool IsToggleDisabled() const = 0;
  // The configuration in force.
  virtual SecureConnectionConfig CurrentConfig() const = 0;
  // The secure-connection part of the agent information (only read while subscribed).
  virtual ui::SecConnInfo UIInfo() const = 0;
};

// One tunnel handler as the secure connection drives it (the service wraps tunnel::Handler).
class TunnelHandler {
 public:
  virtual ~TunnelHandler() = default;
  virtual rt::Error Start() = 0;
  // Waits within `ctx` for the tunnel to be torn down.
  virtual rt::Error Stop(const rt::Context& ctx) = 0;
};
using TunnelHandlerFactory = std::function<std::unique_ptr<TunnelHandler>(tunnel::HandlerConfig)>;

// Gateway list and preference (UI requests 10 and 11), asked only for an activated device whose
// secure connection is enabled.
class GatewayService {
 public:
  virtual ~GatewayService() = default;
  // The reply's response: the listing, or status 24 on a failure.
  virtual ui::Response GetPAGList(const rt::Context& ctx) = 0;
  // No response when the preference was taken (the change reaches the UI as a push).
  virtual std::optional<ui::Response> SetPAGPreference(const rt::Context& ctx,
                                                       const ui::PAG& pref) = 0;
};

// The diagnostics archive attached to feedback (UI request 9).
class DiagManager {
 public:
  virtual ~DiagManager() = default;
  // The archive and the operation that removes it, which the caller runs once it is done with it.
  struct DiagFile {
    std::string path;
    std::function<void()> cleanup;
  };
  // `ctx` carries the request's label; `index` is the request's own "e2e_id" (0 when it carried
  // none), which names the archive. A failure leaves nothing to clean up.
  virtual rt::Result<DiagFile> CreateDiagDataFile(const rt::Context& ctx, int64_t index) = 0;
};

// The compiled-in map from an account's service ID to a controller domain prefix.
struct ServiceIDTable {
  std::vector<std::pair<std::string, std::string>> exact;     // 4-character IDs
  std::vector<std::pair<std::string, std::string>> prefixes;  // 2-character prefixes
  std::string fallback;                                       // a host-name label and a dot
};

struct ManagerOpts {
  std::string product;
  std::string productTag;
  std::string serial;  // the SMBIOS system serial number
  std::function<std::string(const rt::Context&)> uaGetter;
  std::shared_ptr<DataStore> dataStore;
  std::function<void(const std::string&)> onAgentCtlDomainPrefixFound;
  std::shared_ptr<Activator> activator;
  std::function<void(const std::string&)> onATokenUpdate;
  std::shared_ptr<CertsGetter> certsGetter;
  std::function<rt::Error(const CertData&)> onCertsFound;
  std::shared_ptr<FeatureAuditor> featureAuditor;
  std::shared_ptr<PAGInfoGetter> pagInfoGetter;
  std::shared_ptr<SecConnProfileGetter> secconnProfileGetter;
  std::shared_ptr<FeedbackUploader> feedbackUploader;
  std::shared_ptr<PAGListFetcher> pagListFetcher;
  rt::Duration featureAuditDuration = std::chrono::seconds(300);
  std::string uiBinPath;
  std::shared_ptr<DiagManager> diagManager;
  std::shared_ptr<tunnel::common::Logger> tunnelLogger;
  std::string buildInfo;
  std::string agentRootDirPath;
  std::string serverCodeFile;  // <data dir>/servercode.txt

  // The service-ID prefix table; empty: every service ID of two bytes or more takes the
  // fallback label (itself empty: no prefix).
  ServiceIDTable serviceIDs;
  // The province code of the certificate request's subject (the service sets the build's).
  std::string csrProvince = "CA";

  // Optional services; absent, their requests are answered as for a feature that is off.
  std::shared_ptr<SecConnMonitor> secConnMonitor;
  std::shared_ptr<GatewayService> gatewayService;
  // Builds the secure connection's tunnel handlers. Set while no secConnMonitor is given, the
  // manager runs its own secure-connection monitor (and gateway service, unless one is given).
  TunnelHandlerFactory newTunnelHandler;

  // Time and periods. nullptr: the system clock.
  rt::Clock* clock = nullptr;
  rt::Duration qrTTL = std::chrono::seconds(300);
  rt::Duration auditRetryPeriod = std::chrono::seconds(5);
  rt::Duration connectRetryPeriod = std::chrono::seconds(10);
  // A secure-connection start that failed is tried again after this period.
  rt::Duration secConnStartRetryPeriod = std::chrono::seconds(5);
  // The bound of a switch-off's wait for the run's start task (real time).
  rt::Duration secConnStopTimeout = std::chrono::seconds(30);
  // The local time zone's offset from UTC in seconds at a moment; unset: the system's zone.
  std::function<int64_t(rt::SysTime)> tzOffset;

  // Whether a failed record read means the record cannot be this machine's (it is then deleted
  // before the process ends); unset: every failure counts. A passing I/O failure never should.
  std::function<bool(const rt::Error&)> isUnreadableRecord;
  // Ends the process (rt::Exit when unset); tests hand in one that records the status.
  std::function<void(int)> exitProcess;
};

class Manager final : public tcp::AgentServerMessageProcessor,
                      public tcp::UIServerMessageProcessor {
 public:
  explicit Manager(ManagerOpts opts);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Feedback is uploaded only with a diagnostics provider (here or ManagerOpts::diagManager) and a
  // feedback uploader; without either it is answered as a failure (13).
  void SetDiagManager(std::shared_ptr<DiagManager> diag);

  // Starts the state observer and, when the stored record holds a token, activates. Never fails.
  rt::Error Run();
  // Ends every task; `ctx`'s error when it ends before the state observer has.
  rt::Error Stop(const rt::Context& ctx);

  // The CLI channel: a deactivation request (type 5) gets a response of type 6; any other type
  // fails with "invalid message type" and gets no reply.
  rt::Result<std::optional<message::Response>> ProcessAgentServerMessage(
      const rt::Context& ctx, const message::Request& req) override;

  // The UI channel: request types 1, 2, 4, 9, 10, 11 and 13 may be answered; 8 never is, nor is
  // any other type.
  rt::Result<std::optional<ui::KaltoEvent>> ProcessUIServerMessage(
      const rt::Context& ctx, const std::shared_ptr<tcp::Conn>& conn,
      const ui::KaltoRequest& req) override;
  void HandleUIClientDisconnect(const rt::Context& ctx,
                                const std::shared_ptr<tcp::Conn>& conn) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The system's NewManager.
std::unique_ptr<Manager> NewManager(ManagerOpts opts);

}  // namespace zeltagent
