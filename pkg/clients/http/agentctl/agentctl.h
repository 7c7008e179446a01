// The controller's REST API as the agent manager sees it: one operation per controller request,
// each building the request record, running one exchange through the RequestSendReceiver, turning
// an error reply into a ControllerError (returned unwrapped, so callers find it with
// common::AsControllerError), checking the fields it requires and converting the reply into the
// manager's record, which carries the reply's access token.
//
// The manager's role interfaces and records are declared here, next to their one implementation,
// ZeltAgentClient; the manager refers to them by these names.
//
// A transport, decoding or redirect failure comes back as "send receive agent ctl req: %w". A 302
// reply is accepted only by Deactivate; any other operation fails on it with
// "send receive agent ctl req: unexpected redirect to:[<Location>]" rather than taking an empty
// reply for an answer.
//
// Thread-safety: the operations keep no state; any number may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudintf/orvanta-agent-controller/rest.h"
#include "pkg/clients/http/agentctl/sender.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"
#include "tunnel/discovery/info.h"
#include "tunnel/profile.h"

namespace agentctl {

namespace oac = orvantaagentcontroller;

struct CommonCloudInfo {
  std::string AToken;  // the reply's "A-Token", "" when absent
};

struct ActivationInfo : CommonCloudInfo {
  oac::ActivationStatus Status;
  std::string UserID;
  std::string UserName;
  std::string DeviceUID;
  std::string DeviceName;
  std::string EnterpriseName;
  std::string EnterpriseDisplayName;
};

struct CertsInfo : CommonCloudInfo {
  std::string MTLSServerAddress;
  std::string Certificate;                // PEM
  std::string OrvantaAgentCtlTrustChain;  // PEM
};

struct DiscoveryServerInfo {
  std::vector<std::string> Addresses;
  std::vector<uint32_t> Ports;
};

struct NetworkUnstabilityConfig {
  int64_t ConsecutiveDiscoveryFailures = 0;
  int64_t ConsecutiveGetPAGInfoFailures = 0;
  int64_t ConsecutiveGetProfileFailures = 0;
  int64_t HBFailureWindowIntervalSec = 0;
  int64_t HBFailureWindowThreshold = 0;
};

struct SecureConnectionConfig {
  DiscoveryServerInfo V4DiscoveryServerInfo;
  DiscoveryServerInfo V6DiscoveryServerInfo;
  bool ToggleDisabled = false;
  bool DefaultEnabled = false;
  bool PAGSelectionAllowed = false;
  agentctl::NetworkUnstabilityConfig NetworkUnstabilityConfig;
};

struct FeatureAudit : CommonCloudInfo {
  std::string EnterpriseName;
  std::string EnterpriseDisplayName;
  std::string DeviceName;
  struct {
    bool SecureConnection = false;
  } Features;
  agentctl::SecureConnectionConfig SecureConnectionConfig;
  struct {
    oac::DeactivationConfig DeactivationConfig;
  } Config;
};

struct AuditOpts {
  int64_t LocalTimezoneOffset = 0;  // seconds east of UTC
};

using CombinedInfo = tunnel::discovery::CombinedInfo;
using SeedData = tunnel::SeedData;

struct GetPAGInfoOpts {
  std::string UserEmail;
  CombinedInfo DiscInfo;
  oac::PAG PreferredPAG;
  std::vector<oac::TunnelEncryptionAlgorithm> SupportedAlgos;
};

struct GetSecConnProfileOpts {
  std::string UserEmail;
  oac::PAG PreferredPAG;
  CombinedInfo DiscInfo;
  std::vector<oac::TunnelEncryptionAlgorithm> SupportedAlgos;
  tunnel::SeedData SeedData;
  bool RupagSuccess = false;
  bool DirectlyConnectedToPAG = false;
};

struct PAGListOpts {
  std::vector<oac::TunnelEncryptionAlgorithm> SupportedAlgos;
};

struct PagInfo : CommonCloudInfo {
  oac::PagInfoResponseV3 Info;
};
struct SecConnProfile : CommonCloudInfo {
  oac::ProfileResponseV3 Info;
};
struct PAGList : CommonCloudInfo {
  oac::PAGListResponseV2 List;
};
struct FeedbackResponse {
  std::string TicketID;
};

// The manager's controller roles.
class Activator {
 public:
  virtual ~Activator() = default;
  virtual rt::Result<ActivationInfo> ActivateWithQR(const rt::Context& ctx,
                                                    const std::string& serial,
                                                    const std::string& hash) = 0;
  virtual rt::Error Deactivate(const rt::Context& ctx, const std::string& password) = 0;
};
class CertsGetter {
 public:
  virtual ~CertsGetter() = default;
  virtual rt::Result<CertsInfo> GetCerts(const rt::Context& ctx, const std::string& csrPem) = 0;
};
class FeatureAuditor {
 public:
  virtual ~FeatureAuditor() = default;
  virtual rt::Result<FeatureAudit> Audit(const rt::Context& ctx, const AuditOpts& opts) = 0;
};
class PAGInfoGetter {
 public:
  virtual ~PAGInfoGetter() = default;
  virtual rt::Result<PagInfo> GetPAGInfo(const rt::Context& ctx, const GetPAGInfoOpts& opts) = 0;
};
class SecConnProfileGetter {
 public:
  virtual ~SecConnProfileGetter() = default;
  virtual rt::Result<SecConnProfile> GetSecConnProfile(const rt::Context& ctx,
                                                       const GetSecConnProfileOpts& opts) = 0;
};
class FeedbackUploader {
 public:
  virtual ~FeedbackUploader() = default;
  virtual rt::Result<FeedbackResponse> UploadFeedback(
      const rt::Context& ctx, const std::string& userName, const std::string& email,
      const std::string& subject, const std::string& body, const std::string& filePath) = 0;
};
class PAGListFetcher {
 public:
  virtual ~PAGListFetcher() = default;
  virtual rt::Result<PAGList> FetchPAGList(const rt::Context& ctx, const PAGListOpts& opts) = 0;
};

// The DHCP lease end of the interface holding `ip` (its bytes), as text; "" when there is none.
using DhcpLeaseExpiryFn =
    std::function<std::string(const std::vector<uint8_t>& ip, const std::string& interfaceName)>;

class ZeltAgentClient : public Activator,
                        public CertsGetter,
                        public FeatureAuditor,
                        public PAGInfoGetter,
                        public SecConnProfileGetter,
                        public FeedbackUploader,
                        public PAGListFetcher {
 public:
  // `sender` carries every exchange; `dhcpLeaseExpiry` (optional) fills the profile request's
  // "dhcp_lease_expiry".
  explicit ZeltAgentClient(std::shared_ptr<RequestSendReceiver> sender,
                           DhcpLeaseExpiryFn dhcpLeaseExpiry = {});

  // Errors: "empty aToken", "empty userID", "empty userName", "empty deviceUID",
  // "empty enterprise name", "empty enterprise display name" (checked in this order, for the
  // statuses "Success" and "AdminApprovalRequired" only).
  rt::Result<ActivationInfo> ActivateWithQR(const rt::Context& ctx, const std::string& serial,
                                            const std::string& hash) override;
  rt::Error Deactivate(const rt::Context& ctx, const std::string& password) override;
  // Errors: "empty agent-ctl trust-chain", "empty certificate", "empty mtls server address".
  rt::Result<CertsInfo> GetCerts(const rt::Context& ctx, const std::string& csrPem) override;
  rt::Result<FeatureAudit> Audit(const rt::Context& ctx, const AuditOpts& opts) override;
  rt::Result<PagInfo> GetPAGInfo(const rt::Context& ctx, const GetPAGInfoOpts& opts) override;
  rt::Result<SecConnProfile> GetSecConnProfile(const rt::Context& ctx,
                                               const GetSecConnProfileOpts& opts) override;
  // Errors: "open diagfile: %w", "copy diagfile: %w", "send multipart req: %w".
  rt::Result<FeedbackResponse> UploadFeedback(const rt::Context& ctx, const std::string& userName,
                                              const std::string& email, const std::string& subject,
                                              const std::string& body,
                                              const std::string& filePath) override;
  rt::Result<PAGList> FetchPAGList(const rt::Context& ctx, const PAGListOpts& opts) override;

 private:
  std::shared_ptr<RequestSendReceiver> sender_;
  DhcpLeaseExpiryFn dhcpLeaseExpiry_;
};

// The request's discovery details from the tunnel's discovery result.
oac::DiscoveryInfo ToDiscoveryInfo(const CombinedInfo& info);
// The request's seed from the tunnel's local seed.
oac::Seed ToSeed(const SeedData& seed);

}  // namespace agentctl
