// The secure connection inside the manager: the policy monitor that alone starts, stops and
// restarts the tunnel, the runs of the tunnel handler with their event task, the two getters the
// tunnel asks (gateway information and profile), the conversion of the controller's profile into
// the tunnel's, and the gateway list and preference.
//
// Ownership: the manager builds one secConn when it is given a tunnel-handler factory (or a test
// hands one in) and attaches it to itself; the manager shuts it down before its own parts go away.
// A run owns its handler; secConn owns every task it starts (start tasks, event tasks, the
// controller-error and refusal tasks of the getters) and joins them at shutdown.
//
// Thread-safety: the monitor's fields are touched only on the monitor's task (Run) unless marked;
// the holder's shared fields are under `mu_`. The getters run on the tunnel's tasks and never wait
// for the monitor or the state observer: their hand-offs go to tasks of their own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/rt/chan.h"
#include "pkg/rt/task.h"
#include "pkg/zeltagent/internal.h"
#include "tunnel/config.h"
#include "tunnel/profile.h"
#include "tunnel/state.h"

namespace zeltagent {

namespace oac = orvantaagentcontroller;

enum secConnStatus : int {
  secConnNone = 0,
  secConnDisabled = 1,
  secConnEnabled = 2,
};
// "SecConn-Disabled", "SecConn-Enabled", else "Unknown".
std::string ToString(secConnStatus s);

// ---- Conversions between the controller's records and the tunnel's ----

// The controller's algorithm numbers that the agent offers: the tunnel's algorithms in its order.
std::vector<oac::TunnelEncryptionAlgorithm> getSupportedTunnelAlgos();
tunnel::esp::EncryptionAlgorithm toTunnelAlgo(oac::TunnelEncryptionAlgorithm a);
// The stored preference as the controller takes it: the type only when it is a known one.
oac::PAG toControllerPAG(const UserPAGPreference& pref);

tunnel::SeedData parseSeedData(const oac::Seed& seed);
// IPv4 and IPv6 address pairs (private from "wan_ip_port", public from "ext_ip_port").
std::pair<tunnel::ProtocolAddrPort, tunnel::ProtocolAddrPort> parseDiscoveryAddr(
    const std::string& label, const oac::DiscoveryInfo& info);
tunnel::RoutesInfo parseRoutesInfo(const std::string& label, bool fullTunnel, bool addConflicting,
                                   const oac::RouteInfo& routes);
tunnel::DNSInfo parseDNSInfo(const std::string& label, const oac::DNSInfo& dns);
// A domain that may be written into the host's resolver settings: host-name labels of letters,
// digits, "-" and "_", joined by ".", at most 253 characters, one trailing "." allowed.
bool isValidDomainName(std::string_view s);

struct profileSource {
  std::string productTag;
  std::string deviceUID;
  bool reachable = false;  // the gateway answered its reachability check
};
// Never fails: bad entries are logged under `label` and skipped or left empty.
tunnel::Profile toTunnelProfile(const std::string& label, const profileSource& src,
                                const oac::ProfileResponseV3& reply);
tunnel::InitialPAGInfo toInitialTunnelPagInfo(const std::string& label,
                                              const std::string& deviceUID,
                                              const oac::PagInfoResponseV3& reply);
// The UI's gateway rows: "Auto" first, then the controller's rows in its order.
std::vector<ui::PAGState> toUIPAGList(const oac::PAGListResponseV2& list);
// "%s:%d" with the first address and port ("[%s]:%d" for an IPv6 address); the address alone
// without ports; "" without addresses.
std::string prepareDiscoveryAddress(const std::vector<std::string>& addrs,
                                    const std::vector<uint32_t>& ports);
// The controller's heartbeat failure window in seconds as the handler's interval. A negative
// value passes (it switches the tunnel's rule off); one past what nanoseconds hold is refused
// with a log line, and the handler keeps its default (0).
std::chrono::nanoseconds hbFailureWindowInterval(int64_t seconds);
// Differs in the discovery servers (as multisets) or any stability number.
bool secConnCfgMismatch(const SecureConnectionConfig& next, const SecureConnectionConfig& curr);
// The UI's finer connection state for a tunnel state.
ui::SecConnState toUISecConnState(tunnel::State s);
// RFC 3339 to the second with the zone's offset ("Z" for UTC).
std::string rfc3339(rt::SysTime t, int64_t offsetSec);

// ---- The secure connection ----

class secConn final : public SecConnMonitor, public GatewayService {
 public:
  struct statusUpdate {
    secConnStatus status = secConnNone;
    secConnStatusUpdateTrigger trigger = cloudConfigTrigger;
    SecureConnectionConfig cfg;
    rt::Chan<rt::Empty> processed{0};
  };

  // One run of the secure connection: a context, a start task and an event task.
  struct run {
    uint64_t id = 0;
    rt::CancelFunc cancel;
    rt::Chan<rt::Empty> waitForStartup{0};
    rt::Chan<rt::Empty> monitorTunnelEvents{0};
    std::mutex mu;
    std::unique_ptr<TunnelHandler> handler;  // mu: written by the start task
  };

  secConn() = default;
  ~secConn() override;

  // Binds the manager; called once by the manager's constructor.
  void attach(Manager::Impl& m);
  // Stops whatever runs and joins every task; the manager calls it before its parts go away.
  void shutdown();

  // SecConnMonitor.
  void Run(const rt::Context& ctx) override;
  void UpdateStatusSync(const rt::Context& ctx, bool enabled, secConnStatusUpdateTrigger trigger,
                        const SecureConnectionConfig& cfg) override;
  void HandleDeviceStateChange(deviceState state) override;
  void Reset() override;
  bool IsSubscribed() const override;
  bool IsToggleDisabled() const override;
  SecureConnectionConfig CurrentConfig() const override;
  ui::SecConnInfo UIInfo() const override;

  // GatewayService.
  ui::Response GetPAGList(const rt::Context& ctx) override;
  std::optional<ui::Response> SetPAGPreference(const rt::Context& ctx,
                                               const ui::PAG& pref) override;

  // The tunnel's getters.
  rt::Result<tunnel::InitialPAGInfo> GetPAGInfo(const rt::Context& ctx,
                                                tunnel::discovery::CombinedInfo info);
  rt::Result<tunnel::Profile> GetProfile(const rt::Context& ctx,
                                         tunnel::discovery::CombinedInfo info,
                                         tunnel::SeedData localSeed, bool reachable,
                                         bool directlyConnectedToPAG);

  // Stores a new preferred gateway and, with `restart`, asks the monitor for a restart when the
  // tunnel does not already run to it.
  void handlePAGPreferenceUpdate(const rt::Context& ctx, const std::string& label,
                                 const std::string& id, const std::string& type, bool restart);

  // One update as the monitor processes it (on the monitor's task, or a test's in its place).
  void processUpdate(const rt::Context& ctx, const statusUpdate& u);

  // The monitor's memory, open to tests that act as the monitor. Written by the monitor, and by
  // the holder's reset on deactivation.
  std::atomic<secConnStatus> lastUserAction{secConnNone};
  std::atomic<int> lastCloudAction{0};

  // Holder operations, each under the lock.
  void setStatus(secConnStatus s);
  secConnStatus getStatus() const;
  void setSubscriptionStatus(secConnStatus s);
  secConnStatus getSubscriptionStatus() const;
  void setToggleFlag(bool v);
  void setPAGSelectionAllowedFlag(bool v);
  bool isPAGSelectionAllowed() const;
  void setUIStatus(ui::SecConnStatus s);
  ui::SecConnStatus getUIStatus() const;
  void setLastTunnelEvent(const tunnel::Event& ev);
  tunnel::Event getLastTunnelEvent() const;
  void setCurrCfg(const SecureConnectionConfig& cfg);
  void reset();

  // The current run's number, 0 when none (monitor only); whether a stop left a run behind.
  uint64_t currentRunID() const { return curr_ ? curr_->id : 0; }
  bool hasLingeringRun() const { return lingering_ != nullptr; }

 private:
  void startSecConn(const rt::Context& ctx, const SecureConnectionConfig& cfg);
  void stopSecConn(const rt::Context& ctx);
  void restartSecConn(const rt::Context& ctx, const SecureConnectionConfig& cfg);
  // Ends a run whose start task has ended: stops its handler, ends its event task, reports 4.
  void finishRun(const rt::Context& ctx, const std::shared_ptr<run>& r);
  // Waits for a run that a stop left behind and finishes it; false when `ctx` ended first.
  bool finishLingeringRun(const rt::Context& ctx);
  rt::Error processSecConnStart(const rt::Context& ctx, const SecureConnectionConfig& cfg,
                                const std::shared_ptr<run>& r);
  void onTunnelEvent(const std::shared_ptr<run>& r, const tunnel::Event& ev);
  void monitorTunnelEvents(std::shared_ptr<run> r);
  void handleTunnelEvent(const rt::Context& ctx, const tunnel::Event& ev);
  void setAndSendSecConnStatusUpdateToUI(const rt::Context& ctx, ui::SecConnStatus s);
  void push(const rt::Context& ctx, ui::UpdateType type);
  // Hands the monitor the controller's refusal of a tunnel, from a task of its own.
  void goRefuseTunnel();
  // Runs the controller-error check under the manager's context with `ctx`'s label, on a task.
  void goCheckControllerError(const rt::Context& ctx, const rt::Error& err);
  rt::Context managerCtx(const rt::Context& labelled) const;

  Manager::Impl* m_ = nullptr;

  const rt::Chan<std::shared_ptr<statusUpdate>> statusUpdate_{0};
  const rt::Chan<deviceState> deviceState_{0};
  const rt::Chan<rt::Empty> monitorEnded_{0};
  const rt::Chan<rt::Empty> shutdownCh_{0};
  struct taggedEvent {
    uint64_t run = 0;
    tunnel::Event ev;
  };
  const rt::Chan<taggedEvent> tunnelEvents_{10};

  mutable std::shared_mutex mu_;
  secConnStatus subStatus_ = secConnNone;   // mu_
  bool toggleDisabled_ = false;             // mu_
  bool pagSelectionAllowed_ = false;        // mu_
  ui::SecConnStatus uiStatus_{};            // mu_
  secConnStatus currStatus_ = secConnNone;  // mu_
  SecureConnectionConfig currCfg_;          // mu_ (written by the monitor only)
  tunnel::Event lastTunnelEvent_;           // mu_

  std::shared_ptr<run> curr_;       // monitor only
  std::shared_ptr<run> lingering_;  // monitor only: a run whose stop gave up
  uint64_t nextRunID_ = 0;          // monitor only

  std::mutex tasksMu_;
  bool shut_ = false;  // tasksMu_
  rt::Tasks tasks_;
};

// Builds the manager's own secure connection when the options ask for one.
void prepareSecConn(ManagerOpts& opts);
// The secConn among the options' services, if any.
std::shared_ptr<secConn> findSecConn(const ManagerOpts& opts);

}  // namespace zeltagent
