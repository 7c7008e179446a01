// The cloud configuration that audits bring (names and deactivation policy), the two small
// holders that deactivation resets, the token update, and the text forms of the audit records.

#include <ctime>

#include "pkg/log/log.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/texts.h"

namespace zeltagent {

// Returns a copy made while the shared lock is held, so the caller can use it after a later set or
// reset.
std::string agentCfg::getDeactivationConfig() const {
  std::shared_lock lk(mu_);
  return deactivationConfig_;
}

void agentCfg::setDeactivationConfig(const std::string& policy) {
  std::unique_lock lk(mu_);
  deactivationConfig_ = policy;
}

// Afterwards the policy is the empty string, so the next audit that brings a non-empty one counts
// as a change in updateCloudConfig and is pushed to the UI.
void agentCfg::reset() {
  std::unique_lock lk(mu_);
  deactivationConfig_.clear();
}

bool agentGenericInfo::getFeatureAuditSuccess() const {
  std::shared_lock lk(mu_);
  return featureAuditSuccessOnce_;
}

// Set by monitorFeatureUpdate after it has handled an audit. It stays true until reset, so the UI
// gets the data-available update once and not after every audit.
void agentGenericInfo::setFeatureAuditSuccess() {
  std::unique_lock lk(mu_);
  featureAuditSuccessOnce_ = true;
}

void agentGenericInfo::reset() {
  std::unique_lock lk(mu_);
  featureAuditSuccessOnce_ = false;
}

// Each holder takes its own lock in turn, so a reader in between can see the policy cleared and
// the audit flag still set.
void Manager::Impl::resetLocalStates() {
  cfg.reset();
  genericInfo.reset();
}

// Compares an audit with the stored record and the policy in memory, writes only what differs, and
// sends the UI at most one update for all of it. A failed write is logged and does not stop the
// later steps.
void Manager::Impl::updateCloudConfig(const rt::Context& ctx, const FeatureAudit& audit) {
  const Data d = getData(ctx);
  // Whether the last name write attempted succeeded; none attempted: no push for names.
  std::optional<bool> lastWriteOK;
  if (audit.EnterpriseName != d.EnterpriseName ||
      audit.EnterpriseDisplayName != d.EnterpriseDisplayName) {
    rt::Error err = updateEnterpriseInfo(ctx, audit.EnterpriseName, audit.EnterpriseDisplayName);
    if (err) {
      logging::Errorf(text::kUpdateEnterpriseNameError, audit.EnterpriseName,
                      audit.EnterpriseDisplayName, err);
    }
    lastWriteOK = !err;
  }
  // An empty device name in the audit leaves the stored one alone. The enterprise names above have
  // no such exception: an empty one that differs is written too.
  if (!audit.DeviceName.empty() && audit.DeviceName != d.DeviceName) {
    rt::Error err = updateDeviceInfo(ctx, audit.DeviceName);
    if (err) logging::Errorf(text::kUpdateDeviceNameError, audit.DeviceName, err);
    // Replaces the enterprise result, so when both writes are attempted this one decides.
    lastWriteOK = !err;
  }
  bool push = lastWriteOK.value_or(false);
  // The policy is held in memory and setting it cannot fail, so a change is enough for a push,
  // whatever became of the name writes.
  if (audit.Config.DeactivationConfig != cfg.getDeactivationConfig()) {
    cfg.setDeactivationConfig(audit.Config.DeactivationConfig);
    push = true;
  }
  if (push) sendUpdatesToUI(ctx, ui::UpdateTypeCloudConfig);
}

rt::Error Manager::Impl::handleATokenUpdate(const rt::Context& ctx, const std::string& label,
                                            const std::string& token) {
  // Stored before the callback hears of it: when the write fails, the callback is not run and the
  // error goes back to the caller.
  if (rt::Error err = updateAToken(ctx, token)) return rt::Errorf(text::kATokenUpdateErr, err);
  if (opts.onATokenUpdate) opts.onATokenUpdate(token);
  logging::Infof(text::kATokenUpdated, label);
  return {};
}

// The match is exact and case-sensitive; an empty or unknown policy, "allow" for instance, gives
// the value-initialised enum.
ui::DeactivationConfig toUIDeactivationConfig(const std::string& policy) {
  if (policy == "Allow") return ui::DeactivationConfigAllow;
  if (policy == "AllowWithPassword") return ui::DeactivationConfigAllowWithPassword;
  if (policy == "Block") return ui::DeactivationConfigBlock;
  return ui::DeactivationConfig{};
}

// Takes the same type strings as the stored gateway preference; another string gives the
// value-initialised enum.
ui::PAGType toUIPAGType(const std::string& type) {
  if (type == "edge") return ui::PAGTypeEdge;
  if (type == "edgeGroup") return ui::PAGTypeEdgeGroup;
  if (type == "creCluster") return ui::PAGTypeCreCluster;
  return ui::PAGType{};
}

namespace {

// Joins the elements with single spaces inside brackets: a and b give "[a b]", and an empty list
// gives "[]".
template <typename T>
std::string listText(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += " ";
    out += rt::Sprintf("%v", v[i]);
  }
  return out + "]";
}

}  // namespace

// The format has no brackets of its own because listText adds them.
std::string ToString(const agentctl::DiscoveryServerInfo& d) {
  return rt::Sprintf("Addresses:%s Port:%s", listText(d.Addresses), listText(d.Ports));
}

std::string ToString(const agentctl::NetworkUnstabilityConfig& c) {
  return rt::Sprintf(
      "ConsecutiveDiscoveryFailures:[%d] ConsecutiveGetPAGInfoFailures:[%d] "
      "ConsecutiveGetProfileFailures:[%d] HBFailureWindowIntervalSec:[%ds] "
      "HBFailureWindowThreshold:[%d]",
      c.ConsecutiveDiscoveryFailures, c.ConsecutiveGetPAGInfoFailures,
      c.ConsecutiveGetProfileFailures, c.HBFailureWindowIntervalSec, c.HBFailureWindowThreshold);
}

// The nested records are formatted first and placed inside brackets, as in
// "V4Discovery:[Addresses:[a b] Port:[c]]".
std::string ToString(const SecureConnectionConfig& c) {
  return rt::Sprintf(
      "V4Discovery:[%s] V6Discovery:[%s] ToggleDisabled:[%t] DefaultEnabled:[%t] "
      "PAGSelectionAllowed:[%t] NetworkUnstabilityConfig:[%s]",
      ToString(c.V4DiscoveryServerInfo), ToString(c.V6DiscoveryServerInfo), c.ToggleDisabled,
      c.DefaultEnabled, c.PAGSelectionAllowed, ToString(c.NetworkUnstabilityConfig));
}

std::string ToString(const orvantaagentcontroller::PAGState& p) {
  return rt::Sprintf(
      "{PAG:{ID:%s Type:%s} Name:%s Location:%s Status:%s City:%s Region:%s Country:%s "
      "Latitude:%v Longitude:%v ReplicaNumber:%d}",
      p.ID, p.Type, p.Name, p.Location, p.Status, p.City, p.Region, p.Country, p.Latitude,
      p.Longitude, p.ReplicaNumber);
}

// Rows are turned into text first, so that listText only has strings to join. Without gateways the
// result is "{PAGs:[]}".
std::string ToString(const orvantaagentcontroller::PAGListResponseV2& l) {
  std::vector<std::string> rows;
  rows.reserve(l.PAGs.size());
  for (const auto& p : l.PAGs) rows.push_back(ToString(p));
  return "{PAGs:" + listText(rows) + "}";
}

// auditOnce logs this text for each successful audit. Fields are listed by hand, so a new one
// stays out of the log until it is added here.
std::string ToString(const FeatureAudit& a) {
  // The token is never printed.
  return rt::Sprintf(
      "Enterprise:[%s][%s] DeviceName:[%s] Features:[%s] SecConnCfg:[%s] Config:[%s]",
      a.EnterpriseName, a.EnterpriseDisplayName, a.DeviceName,
      rt::Sprintf("SecConn:[%t]", a.Features.SecureConnection), ToString(a.SecureConnectionConfig),
      rt::Sprintf("DeactivationConfig:[%s]", a.Config.DeactivationConfig));
}

}  // namespace zeltagent
