/*
 * Carries out the agent's operations against its controller, from activation and certificates to
 * connection profiles and feedback. Each operation fills a request record, gives the sender a
 * Response that decodes a success body into a local record, and copies the outcome into its own
 * result type, mostly with the token from the Response. JSON operations go through Exchange, which
 * turns failures, error replies and unwanted redirects into errors; the feedback upload sends a
 * multipart body and sorts its errors itself. Results are read only after the exchange has
 * returned without error.
 */
#include "pkg/clients/http/agentctl/agentctl.h"

#include <fmt/format.h>

#include "pkg/clients/http/agentctl/multipart.h"
#include "pkg/common/controller_error.h"

namespace agentctl {
namespace {

constexpr const char* kPathQRActivate = "v2/qract";
constexpr const char* kPathDeactivate = "v2/dact";
constexpr const char* kPathCerts = "v1/mtcsr";
constexpr const char* kPathAudit = "/v3/audit";
constexpr const char* kPathPAGInfo = "/v3/sc/paginfo";
constexpr const char* kPathProfile = "/v3/sc/profile";
constexpr const char* kPathPAGList = "/v2/sc/paglist";
constexpr const char* kPathFeedback = "/v3/feedback";

// Sent with an empty value by the gateway-information and profile requests only.
constexpr const char* kRedirectHeader = "X-RedirectUri";

// One JSON exchange and the sorting every operation shares: a failed exchange wrapped, an error
// reply as the controller error, a redirect refused unless the operation takes one.
template <typename Req>
rt::Error Exchange(RequestSendReceiver& sender, const rt::Context& ctx, const char* path,
                   const Req& request, Response& resp, const Headers& extra = {},
                   bool redirectOK = false) {
  if (auto err =
          sender.SendReceiveAgentCtlRequest(ctx, path, jsonx::ToJson(request), resp, extra)) {
    // The cause is wrapped with %w, so callers can still find it beneath this text.
    return rt::Errorf("send receive agent ctl req: %w", err);
  }
  // Tested before the redirect, so a reply that carries both is reported as the controller's
  // error. It is returned without a prefix, keeping the controller's code and message.
  if (resp.ErrorResponse) {
    return common::NewControllerError(resp.ErrorResponse->Code, resp.ErrorResponse->Msg);
  }
  if (!resp.RedirectUrl.empty() && !redirectOK) {
    return rt::Errorf("send receive agent ctl req: unexpected redirect to:[%s]", resp.RedirectUrl);
  }
  return {};
}

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// An invalid address leaves IP empty, but the port is copied either way.
oac::IPPort ToIPPort(const netaddr::AddrPort& ap) {
  oac::IPPort out;
  if (ap.Addr().IsValid()) out.IP = ap.Addr().String();
  out.Port = ap.Port();
  return out;
}

oac::DiscoveryDetails ToDetails(const tunnel::discovery::Info& r) {
  // The members are set by position and the first two have the same type, so exchanging public and
  // private would still compile. The last member is left empty.
  return oac::DiscoveryDetails{ToIPPort(r.PublicAddrPort), ToIPPort(r.PrivateAddrPort),
                               r.Interface.Name, ""};
}

// Lower-case pairs joined by colons: {0x00, 0x1a, 0x2b} gives "00:1a:2b". The width of two keeps
// leading zeros, and an empty address gives an empty string.
std::string HardwareAddrText(const std::vector<uint8_t>& hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); i++) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", hw[i]);
  }
  return out;
}

// Seconds since 1970; a time never set (the epoch, or anything before it) is 0 and so left out,
// never a two's-complement giant.
uint64_t Seconds(rt::SysTime t) {
  // The cast drops the fraction: 1.9 s becomes 1, and half a second becomes 0 and so counts as not
  // set.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

// The members that the gateway-information and the profile request share.
template <typename Req, typename Opts>
Req SecConnRequest(const Opts& opts) {
  // Req cannot be deduced from the argument, so callers name it. Both request types must have the
  // members set here; GetSecConnProfile adds its own afterwards.
  Req req;
  req.User.EMail = opts.UserEmail;
  req.PreferredPAG = opts.PreferredPAG;
  req.AgentDiscoveryInfo = ToDiscoveryInfo(opts.DiscInfo);
  req.SupportedAlgos = opts.SupportedAlgos;
  return req;
}

}  // namespace

// The IPv4 result is converted without a test, so an unusable one goes out with empty address
// texts. For IPv6 the private address alone decides; a public one that is invalid is then sent as
// empty.
oac::DiscoveryInfo ToDiscoveryInfo(const CombinedInfo& info) {
  oac::DiscoveryInfo out;
  out.V4DiscoveryInfo = ToDetails(info.InfoV4);
  // Without a usable IPv6 result the record still goes out, with every member empty.
  if (info.InfoV6.PrivateAddrPort.Addr().IsValid()) out.V6DiscoveryInfo = ToDetails(info.InfoV6);
  return out;
}

oac::Seed ToSeed(const SeedData& s) {
  oac::Seed out;
  out.ID = s.ID;
  // The hex text is copied character by character, not decoded: "0a" becomes the two elements '0'
  // and 'a', not the single byte 10.
  out.Seed.assign(s.PublicSeedHex.begin(), s.PublicSeedHex.end());
  out.CreationTime = Seconds(s.CreationTime);
  out.ActivationTime = Seconds(s.ActivationTime);
  out.ExpiryTime = Seconds(s.ExpiryTime);
  out.Hash.assign(s.Hash.begin(), s.Hash.end());
  const auto status = static_cast<int32_t>(s.Status);
  // Only 1 to 4 are passed on; any other value, such as 5 or -1, is sent as 0.
  out.Status = status >= 1 && status <= 4 ? status : 0;
  out.SPIDBase = s.SPIBase;
  out.IDinEP = s.IDInEndpoint;
  out.SPIDDelta = s.SPIBufferSize;
  return out;
}

// The sender is dereferenced without a test, so it must not be null. The lease function may be
// empty, in which case the profile request keeps its default lease expiry.
ZeltAgentClient::ZeltAgentClient(std::shared_ptr<RequestSendReceiver> sender,
                                 DhcpLeaseExpiryFn dhcpLeaseExpiry)
    : sender_(std::move(sender)), dhcpLeaseExpiry_(std::move(dhcpLeaseExpiry)) {}

rt::Result<ActivationInfo> ZeltAgentClient::ActivateWithQR(const rt::Context& ctx,
                                                           const std::string& serial,
                                                           const std::string& hash) {
  oac::QRActivateResponseV2 reply;
  Response resp;
  resp.SuccessResponse = DecodeInto(reply);
  // The record takes the hash first, the reverse of this method's parameters. Both are strings, so
  // a swap here would go unnoticed by the compiler.
  if (auto err =
          Exchange(*sender_, ctx, kPathQRActivate, oac::QRActivateRequestV2{hash, serial}, resp)) {
    return err;
  }
  // Only these two outcomes must bring a full identity. With any other status the call still
  // succeeds and members may be empty, so the caller has to look at Status before using them.
  if (reply.Status == oac::kActivationSuccess ||
      reply.Status == oac::kActivationAdminApprovalRequired) {
    // Checked in this order, and the first empty member names the error. DeviceName is not in the
    // table and may come back empty.
    const std::pair<const std::string*, const char*> required[] = {
        {&resp.AToken, "empty aToken"},
        {&reply.UserID, "empty userID"},
        {&reply.UserName, "empty userName"},
        {&reply.DeviceID, "empty deviceUID"},
        {&reply.EnterpriseName, "empty enterprise name"},
        {&reply.EnterpriseDisplayName, "empty enterprise display name"},
    };
    for (const auto& [value, text] : required) {
      if (value->empty()) return rt::Error::Make(text);
    }
  }
  ActivationInfo out;
  out.AToken = resp.AToken;
  out.Status = reply.Status;
  out.UserID = reply.UserID;
  out.UserName = reply.UserName;
  out.DeviceUID = reply.DeviceID;
  out.DeviceName = reply.DeviceName;
  out.EnterpriseName = reply.EnterpriseName;
  out.EnterpriseDisplayName = reply.EnterpriseDisplayName;
  return out;
}

// A redirect counts as success here, but its address stays in the local Response and does not
// reach the caller.
rt::Error ZeltAgentClient::Deactivate(const rt::Context& ctx, const std::string& password) {
  Response resp;  // no success record: a reply body is an error
  return Exchange(*sender_, ctx, kPathDeactivate, oac::DeactivationRequest{password}, resp, {},
                  /*redirectOK=*/true);
}

rt::Result<CertsInfo> ZeltAgentClient::GetCerts(const rt::Context& ctx, const std::string& csrPem) {
  oac::MTCSRResponse reply;
  Response resp;
  resp.SuccessResponse = DecodeInto(reply);
  // The PEM text is carried as bytes, and jsonx writes a byte vector as base64.
  oac::MTCSRRequest req{std::vector<uint8_t>(csrPem.begin(), csrPem.end())};
  if (auto err = Exchange(*sender_, ctx, kPathCerts, req, resp)) return err;
  // Without any one of these three the result is refused as a whole, so a caller never receives a
  // partial set. The token is not checked.
  if (reply.OrvantaAgentCtlTrustChain.empty())
    return rt::Error::Make("empty agent-ctl trust-chain");
  if (reply.Certificate.empty()) return rt::Error::Make("empty certificate");
  if (reply.MTLSServerAddress.empty()) return rt::Error::Make("empty mtls server address");
  CertsInfo out;
  out.AToken = resp.AToken;
  out.MTLSServerAddress = reply.MTLSServerAddress;
  out.Certificate = Text(reply.Certificate);
  out.OrvantaAgentCtlTrustChain = Text(reply.OrvantaAgentCtlTrustChain);
  return out;
}

rt::Result<FeatureAudit> ZeltAgentClient::Audit(const rt::Context& ctx, const AuditOpts& opts) {
  oac::AuditResponse reply;
  Response resp;
  resp.SuccessResponse = DecodeInto(reply);
  // The second member goes out as zeros whatever the options hold.
  oac::AuditRequest req{opts.LocalTimezoneOffset, {0, 0}};
  if (auto err = Exchange(*sender_, ctx, kPathAudit, req, resp)) return err;
  FeatureAudit out;
  out.AToken = resp.AToken;
  out.EnterpriseName = reply.EnterpriseName;
  out.EnterpriseDisplayName = reply.EnterpriseDisplayName;
  out.DeviceName = reply.DeviceName;
  // Unlike in GetCerts, the reply's members are copied without a test for empty ones, so the
  // caller may see empty names.
  out.Features.SecureConnection = reply.Features.SecureConnection;
  const auto& sc = reply.SecureConnectionConfig;
  out.SecureConnectionConfig.V4DiscoveryServerInfo = {sc.V4DiscoveryServerInfo.Addresses,
                                                      sc.V4DiscoveryServerInfo.Ports};
  out.SecureConnectionConfig.V6DiscoveryServerInfo = {sc.V6DiscoveryServerInfo.Addresses,
                                                      sc.V6DiscoveryServerInfo.Ports};
  out.SecureConnectionConfig.ToggleDisabled = sc.ToggleDisabled;
  // The controller's StartSecureConnection is known to the agent as DefaultEnabled.
  out.SecureConnectionConfig.DefaultEnabled = sc.StartSecureConnection;
  out.SecureConnectionConfig.PAGSelectionAllowed = sc.PAGSelectionAllowed;
  const auto& ns = sc.NetworkStabilityConfig;
  // Set by position: the order must follow the member order of the target record, or one limit
  // would be taken for another.
  out.SecureConnectionConfig.NetworkUnstabilityConfig = {
      ns.ConsecutiveDiscoveryFailures, ns.ConsecutiveGetPAGInfoFailures,
      ns.ConsecutiveGetProfileFailures, ns.HBFailureWindowIntervalSec, ns.HBFailureWindowThreshold};
  out.Config.DeactivationConfig = reply.DeactivationConfig;
  return out;
}

rt::Result<PagInfo> ZeltAgentClient::GetPAGInfo(const rt::Context& ctx,
                                                const GetPAGInfoOpts& opts) {
  PagInfo out;
  Response resp;
  // The reply is decoded straight into the result, which is dropped if the exchange fails.
  resp.SuccessResponse = DecodeInto(out.Info);
  auto req = SecConnRequest<oac::PagInfoRequestV3>(opts);
  // Sending the redirect header does not make a redirect acceptable: redirectOK keeps its default
  // of false, so such a reply is an error.
  if (auto err = Exchange(*sender_, ctx, kPathPAGInfo, req, resp, {{kRedirectHeader, ""}})) {
    return err;
  }
  out.AToken = resp.AToken;
  return out;
}

rt::Result<SecConnProfile> ZeltAgentClient::GetSecConnProfile(const rt::Context& ctx,
                                                              const GetSecConnProfileOpts& opts) {
  SecConnProfile out;
  Response resp;
  resp.SuccessResponse = DecodeInto(out.Info);
  auto req = SecConnRequest<oac::ProfileRequestV3>(opts);
  req.AgentSeed = ToSeed(opts.SeedData);
  req.RuPAGSuccess = opts.RupagSuccess;
  const tunnel::discovery::Info& v4 = opts.DiscInfo.InfoV4;
  // The lookup needs both a function and a valid private IPv4 address; otherwise the lease expiry
  // keeps its default. IPv6 is not consulted.
  if (dhcpLeaseExpiry_ && v4.PrivateAddrPort.Addr().IsValid()) {
    req.DhcpLeaseExpiry = dhcpLeaseExpiry_(v4.PrivateAddrPort.Addr().AsSlice(), v4.Interface.Name);
  }
  // Taken from the IPv4 result's interface even when that result has no valid address.
  req.HwAddress = HardwareAddrText(v4.Interface.HardwareAddr);
  req.DirectlyConnectedToPAG = opts.DirectlyConnectedToPAG;
  if (auto err = Exchange(*sender_, ctx, kPathProfile, req, resp, {{kRedirectHeader, ""}})) {
    return err;
  }
  out.AToken = resp.AToken;
  return out;
}

// Sends only the supported algorithms, without user or discovery data, and refuses a redirect.
rt::Result<PAGList> ZeltAgentClient::FetchPAGList(const rt::Context& ctx, const PAGListOpts& opts) {
  PAGList out;
  Response resp;
  resp.SuccessResponse = DecodeInto(out.List);
  if (auto err =
          Exchange(*sender_, ctx, kPathPAGList, oac::PAGListRequestV2{opts.SupportedAlgos}, resp)) {
    return err;
  }
  out.AToken = resp.AToken;
  return out;
}

// The body is multipart rather than JSON, so Exchange cannot be used and the failure and
// error-reply handling is repeated here.
rt::Result<FeedbackResponse> ZeltAgentClient::UploadFeedback(
    const rt::Context& ctx, const std::string& userName, const std::string& email,
    const std::string& subject, const std::string& body, const std::string& filePath) {
  MultipartWriter mw;
  oac::FeedbackRequestV3 fb{{userName, email}, subject, body};
  mw.WriteField("feedback", jsonx::Encode(fb));
  // The file is added before anything is sent, so a failure to add it ends the call without
  // contacting the controller.
  if (auto err = mw.WriteFileFrom("file", filePath)) return err;
  // The header must come from the same writer as the payload, because it names the boundary that
  // separates the parts. Close comes after both parts, since the closing boundary ends the body.
  std::string contentType = mw.FormDataContentType();
  std::string payload = mw.Close();

  oac::FeedbackResponse reply;
  Response resp;
  resp.SuccessResponse = DecodeInto(reply);
  if (auto err = sender_->SendReceiveAgentCtlMultipartRequest(
          ctx, kPathFeedback, std::move(payload), resp, {{"Content-Type", contentType}})) {
    return rt::Errorf("send multipart req: %w", err);
  }
  if (resp.ErrorResponse) {
    return common::NewControllerError(resp.ErrorResponse->Code, resp.ErrorResponse->Msg);
  }
  // Only the ticket ID is handed back; a token in the Response is not passed on.
  return FeedbackResponse{reply.TicketID};
}

}  // namespace agentctl
