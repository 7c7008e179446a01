// The controller's REST request and reply records, as they go over the wire (JSON keys in field
// order; see each table for the keys left out when empty). Text enumerations are plain texts:
// values beyond those named are carried through unchanged.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloudintf/orvanta-agent-controller/codes.h"
#include "cloudintf/orvanta-common/common.h"
#include "pkg/common/jsonx/jsonx.h"

namespace orvantaagentcontroller {

using ActivationStatus = std::string;
// Plain strings, compared by exact characters, so case matters. An incoming status outside this
// list is still a valid value, and code that branches on it needs a fallback.
inline const ActivationStatus kActivationSuccess = "Success";
inline const ActivationStatus kActivationAdminApprovalRequired = "AdminApprovalRequired";
inline const ActivationStatus kActivationHashNotFound = "HashNotFound";
inline const ActivationStatus kActivationDuplicateName = "DuplicateName";
inline const ActivationStatus kActivationAssetOSMismatch = "AssetOSMismatch";
inline const ActivationStatus kActivationAssetBlacklisted = "AssetBlacklisted";
inline const ActivationStatus kActivationMaxEntDeviceLimit = "MaxEntDeviceLimit";

using DeactivationConfig = std::string;  // "Allow", "AllowWithPassword", "Block"
using UserIdentificationMethod = std::string;
using PAGType = std::string;    // "edge", "edgeGroup", "creCluster"
using PAGStatus = std::string;  // "active", "inactive"
using SeedStatus = int32_t;     // 1 created, 2 active, 3 expired, 4 disabled

// Enrolment, "v2/qract".
struct QRActivateRequestV2 {
  // Both keys are left out when empty, so a default request encodes as "{}".
  std::string Hash;
  std::string Serial;
};
struct QRActivateResponseV2 {
  // The one key written even when empty; the others are left out.
  ActivationStatus Status;
  std::string UserID;
  std::string UserName;
  std::string DeviceID;
  std::string DeviceName;
  std::string EnterpriseName;
  std::string EnterpriseDisplayName;
};

// Deactivation, "v2/dact"; no reply record.
struct DeactivationRequest {
  // Written even when empty, so a request without a password is {"password":""} rather than "{}".
  std::string Password;
};

// Client certificate, "v1/mtcsr". Byte strings hold PEM text.
struct MTCSRRequest {
  // The bytes travel as base64 in the JSON, so the PEM text is encoded a second time: the bytes
  // "PEM" go out as "UEVN".
  std::vector<uint8_t> CSR;
};
struct MTCSRResponse {
  std::vector<uint8_t> OrvantaAgentCtlTrustChain;
  std::vector<uint8_t> OrvantaServerTrustChain;
  std::vector<uint8_t> Certificate;
  std::string MTLSServerAddress;
};

// Feature audit, "/v3/audit".
struct SysmonVersion {
  // Both parts are written even when zero, so an unset version goes out as 0 and 0, not as a
  // missing key.
  int64_t Major = 0;
  int64_t Minor = 0;
};
struct AuditRequest {
  // Signed, as an offset can lie on either side of zero: -3600 is one hour below it.
  int64_t TimeOffsetSec = 0;
  // The type is qualified because the member has the same name; unqualified, the name would change
  // its meaning inside the struct, which compilers may reject. The same holds for the other
  // members named after their type.
  orvantaagentcontroller::SysmonVersion SysmonVersion;
};
struct Features {
  bool SecureConnection = false;
  bool EDR = false;
  bool DPM = false;
};
struct DiscoveryServerInfo {
  // Two separate lists; nothing in the record ties their lengths together, so check both before
  // pairing entries by index.
  std::vector<std::string> Addresses;
  std::vector<uint32_t> Ports;
};
struct NetworkStabilityConfig {
  // A key missing from the reply leaves its 0, so a reader can't tell "not sent" from a zero that
  // was sent. That goes for all the numbers in this record.
  int64_t ConsecutiveDiscoveryFailures = 0;
  int64_t ConsecutiveGetPAGInfoFailures = 0;
  int64_t ConsecutiveGetProfileFailures = 0;
  int64_t HBFailureWindowIntervalSec = 0;
  int64_t HBFailureWindowThreshold = 0;
};
struct SecureConnectionConfig {
  // The V4 and V6 servers use the same record and are held by value, so both are present even when
  // the reply names neither; look for empty lists instead.
  DiscoveryServerInfo V4DiscoveryServerInfo;
  DiscoveryServerInfo V6DiscoveryServerInfo;
  bool ToggleDisabled = false;
  bool StartSecureConnection = false;
  bool PAGSelectionAllowed = false;
  bool NeighbourDiscoveryAllowed = false;
  orvantaagentcontroller::NetworkStabilityConfig NetworkStabilityConfig;
};
struct EDRConfig {
  bool SysmonEnabled = false;
  int64_t SysmonStartupDelaySec = 0;
  std::string SysmonURL;
  bool SysmonURLIsExternal = false;
};
struct AuditResponse {
  // Only members whose keys appear in the reply are filled in. The rest keep their defaults, so a
  // reply without "features" reads as every feature being off.
  std::string EnterpriseName;
  std::string EnterpriseDisplayName;
  std::string DeviceName;
  bool UpgradeRequired = false;
  orvantaagentcontroller::Features Features;
  std::vector<orvantacommon::Action> Actions;
  orvantaagentcontroller::SecureConnectionConfig SecureConnectionConfig;
  orvantaagentcontroller::EDRConfig EDRConfig;
  // Free text like the other text enumerations: an empty string means that the key was absent or
  // sent empty.
  orvantaagentcontroller::UserIdentificationMethod UserIdentificationMethod;
  orvantaagentcontroller::DeactivationConfig DeactivationConfig;
};

// Records shared by the secure-connection requests.
struct IPPort {
  std::string IP;
  // Wider than a real port needs, so values from 65536 up to 4294967295 fit and pass the decoder;
  // 4294967296 is refused. A zero port is left out of the JSON.
  uint32_t Port = 0;
};
struct DiscoveryDetails {
  IPPort ExternalIPPort;
  IPPort WanIPPort;
  std::string InterfaceName;
  std::string SSID;
};
struct DiscoveryInfo {
  DiscoveryDetails V4DiscoveryInfo;
  DiscoveryDetails V6DiscoveryInfo;
};
struct User {
  std::string Username;
  std::string EMail;
};
struct PAG {
  std::string ID;
  PAGType Type;
};
struct Seed {
  std::string ID;
  // A data member may share its struct's name only while the struct declares no constructor, so
  // adding one to Seed would stop this from compiling.
  std::vector<uint8_t> Seed;
  uint64_t CreationTime = 0;  // seconds since 1970
  uint64_t ActivationTime = 0;
  uint64_t ExpiryTime = 0;
  std::vector<uint8_t> Hash;
  // 0 is outside the four named states and is left out of the JSON, so it means no status was
  // given.
  SeedStatus Status = 0;
  uint32_t SPIDBase = 0;
  uint32_t IDinEP = 0;
  uint32_t SPIDDelta = 0;
};

// Gateway information, "/v3/sc/paginfo".
struct PagInfoRequestV3 {
  orvantaagentcontroller::User User;
  PAG PreferredPAG;
  DiscoveryInfo AgentDiscoveryInfo;
  bool ForceDeviceTunnel = false;
  // An empty list is written as null, not as [] and not left out.
  std::vector<TunnelEncryptionAlgorithm> SupportedAlgos;
};
struct PagInfoResponseV3 {
  std::string PAGID;
  DiscoveryInfo PagDiscoveryInfo;
  std::string RuPAGAddress;
};

// Connection profile, "/v3/sc/profile".
struct ProfileRequestV3 {
  orvantaagentcontroller::User User;
  PAG PreferredPAG;
  DiscoveryInfo AgentDiscoveryInfo;
  // Held by value, so a request without a seed still writes "agent_seed":{}.
  orvantaagentcontroller::Seed AgentSeed;
  bool RuPAGSuccess = false;
  bool ForceDeviceTunnel = false;
  std::vector<TunnelEncryptionAlgorithm> SupportedAlgos;
  std::string DhcpLeaseExpiry;
  std::string HwAddress;
  // Three states: unset leaves the key out, while false and true are both written. A plain bool
  // would merge unset with false.
  std::optional<bool> DirectlyConnectedToPAG;  // written whenever present
};
struct PAGInfo {
  std::string ID;
  orvantaagentcontroller::DiscoveryInfo DiscoveryInfo;
  // Both this record and AgentInfo carry a seed of the same type, one for each end, so take care
  // not to swap them when passing them on.
  orvantaagentcontroller::Seed Seed;
  IPPort Heartbeat;
  std::string DisplayName;
  std::string TryMeAddress;
};
struct AgentInfo {
  std::string TunnelAddress;  // address with prefix length
  orvantaagentcontroller::Seed Seed;
  // 0 when the reply gives no value, so check it before using it as a size.
  uint64_t MTU = 0;
};
struct DNSInfo {
  bool RouteAllDomains = false;
  std::vector<std::string> Servers;
  std::vector<std::string> MatchDomains;
  std::vector<std::string> SearchDomains;
};
struct RouteInfo {
  bool AddConflicting = false;
  std::vector<std::string> ForcedInclusion;
  std::vector<std::string> Inclusion;
  std::vector<std::string> Exclusion;
  std::vector<std::string> InclusionDomains;
  std::vector<std::string> ExclusionDomains;
};
struct RoutingInfo {
  bool FullTunnel = false;
  DNSInfo DNS;
  orvantaagentcontroller::RouteInfo RouteInfo;
};
struct ProfileResponseV3 {
  orvantaagentcontroller::PAGInfo PAGInfo;
  orvantaagentcontroller::AgentInfo AgentInfo;
  orvantaagentcontroller::RoutingInfo RoutingInfo;
  // Value-initialised to 0, which prints as "INVALID", so a reply without the key doesn't look
  // like one that chose a real algorithm.
  TunnelEncryptionAlgorithm Algo{};
  bool CreateTunnel = false;
  bool IsRestricted = false;
};

// Gateway list, "/v2/sc/paglist".
struct PAGListRequestV2 {
  std::vector<TunnelEncryptionAlgorithm> SupportedAlgos;
};
// Inherits ID and Type, so a row can be passed wherever a PAG is expected. It then prints through
// ToString(PAG), which shows just those two.
struct PAGState : PAG {
  std::string Name;
  std::string Location;
  PAGStatus Status;
  std::string City;
  std::string Region;
  std::string Country;
  // Zero is left out of the JSON, so a coordinate of exactly 0 degrees can't be told from one that
  // isn't known.
  double Latitude = 0;
  double Longitude = 0;
  int64_t ReplicaNumber = 0;
};
struct PAGListResponseV2 {
  std::vector<PAGState> PAGs;
};

// Feedback, "/v3/feedback" (the request goes as the "feedback" form field).
struct FeedbackRequestV3 {
  orvantaagentcontroller::User User;
  std::string Subject;
  std::string Body;
};
struct FeedbackResponse {
  std::string TicketID;
};

// Log texts.
std::string ToString(const SysmonVersion& v);     // "%d.%d"
std::string ToString(const IPPort& v);            // "IP: %s Port: %d"
std::string ToString(const DiscoveryDetails& v);  // "External: %s WAN: %s Interface: %s SSID: %s"
std::string ToString(const DiscoveryInfo& v);     // "V4: %s V6: %s"
std::string ToString(const Seed& v);              // byte strings by their length, not their content
std::string ToString(const User& v);              // "Username: %s Email: %s"
std::string ToString(const PAG& v);               // "ID: %s Type: %s"

}  // namespace orvantaagentcontroller

namespace jsonx {
namespace oac = orvantaagentcontroller;

// Specialises Fields, the table that the JSON code reads for a record. The order of the entries is
// the order of the keys, and a member without an entry doesn't travel. The macro is variadic
// because the entries are separated by commas, and T is declared inside the struct so that they
// can say &T::Name. A table must be seen before the first encoding or decoding of its type.
#define OAC_FIELDS(Type, ...)                                    \
  template <>                                                    \
  struct Fields<oac::Type> {                                     \
    using T = oac::Type;                                         \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

OAC_FIELDS(QRActivateRequestV2, Field("hash", &T::Hash, OmitEmpty),
           Field("serial", &T::Serial, OmitEmpty));
// Status has no OmitEmpty, so even a default reply record encodes its key, as "status":"".
OAC_FIELDS(QRActivateResponseV2, Field("status", &T::Status),
           Field("user_id", &T::UserID, OmitEmpty), Field("user_name", &T::UserName, OmitEmpty),
           Field("deviceid", &T::DeviceID, OmitEmpty),
           Field("device_name", &T::DeviceName, OmitEmpty),
           Field("enterprise_name", &T::EnterpriseName, OmitEmpty),
           Field("enterprise_display_name", &T::EnterpriseDisplayName, OmitEmpty));
OAC_FIELDS(DeactivationRequest, Field("password", &T::Password));
OAC_FIELDS(MTCSRRequest, Field("csr", &T::CSR, OmitEmpty));
// The keys are short forms that don't follow the member names; each must match the other end
// exactly apart from case, or the member silently stays empty.
OAC_FIELDS(MTCSRResponse, Field("aactc", &T::OrvantaAgentCtlTrustChain, OmitEmpty),
           Field("astc", &T::OrvantaServerTrustChain, OmitEmpty),
           Field("crt", &T::Certificate, OmitEmpty),
           Field("mtlssa", &T::MTLSServerAddress, OmitEmpty));
OAC_FIELDS(SysmonVersion, Field("major", &T::Major), Field("minor", &T::Minor));
OAC_FIELDS(AuditRequest, Field("time_offset_sec", &T::TimeOffsetSec),
           Field("sysmon_version", &T::SysmonVersion));
// No OmitEmpty here: a feature that is off is written as false.
OAC_FIELDS(Features, Field("sc", &T::SecureConnection), Field("edr", &T::EDR),
           Field("dpm", &T::DPM));
OAC_FIELDS(DiscoveryServerInfo, Field("addresses", &T::Addresses), Field("ports", &T::Ports));
OAC_FIELDS(NetworkStabilityConfig,
           Field("consecutive_discovery_failures", &T::ConsecutiveDiscoveryFailures),
           Field("consecutive_get_pag_info_failures", &T::ConsecutiveGetPAGInfoFailures),
           Field("consecutive_get_profile_failures", &T::ConsecutiveGetProfileFailures),
           Field("hb_failure_window_interval_sec", &T::HBFailureWindowIntervalSec),
           Field("hb_failure_window_threshold", &T::HBFailureWindowThreshold));
OAC_FIELDS(SecureConnectionConfig, Field("v4_discovery_server_info", &T::V4DiscoveryServerInfo),
           Field("v6_discovery_server_info", &T::V6DiscoveryServerInfo),
           Field("toggle_disabled", &T::ToggleDisabled),
           Field("start_sec_con", &T::StartSecureConnection),
           Field("pag_selection_allowed", &T::PAGSelectionAllowed),
           Field("neighbour_discovery_allowed", &T::NeighbourDiscoveryAllowed),
           Field("network_stability_config", &T::NetworkStabilityConfig));
OAC_FIELDS(EDRConfig, Field("sysmon_enabled", &T::SysmonEnabled),
           Field("sysmon_startup_delay_sec", &T::SysmonStartupDelaySec),
           Field("sysmon_url", &T::SysmonURL, OmitEmpty),
           Field("sysmon_url_is_external", &T::SysmonURLIsExternal));
// OmitEmpty has no effect on a nested record: sc_config and edr_config are written even when all
// their members are empty. On the actions list it does work, and an empty list drops the key.
OAC_FIELDS(AuditResponse, Field("enterprise_name", &T::EnterpriseName),
           Field("enterprise_display_name", &T::EnterpriseDisplayName),
           Field("device_name", &T::DeviceName), Field("upgrade_required", &T::UpgradeRequired),
           Field("features", &T::Features), Field("actions", &T::Actions, OmitEmpty),
           Field("sc_config", &T::SecureConnectionConfig, OmitEmpty),
           Field("edr_config", &T::EDRConfig, OmitEmpty),
           Field("user_identification_method", &T::UserIdentificationMethod),
           Field("deactivation_config", &T::DeactivationConfig));
OAC_FIELDS(IPPort, Field("ip", &T::IP, OmitEmpty), Field("port", &T::Port, OmitEmpty));
// An empty record still gives {"ext_ip_port":{},"wan_ip_port":{},"intf_name":""}: the addresses
// lose their inner keys but stay as objects, and only ssid disappears.
OAC_FIELDS(DiscoveryDetails, Field("ext_ip_port", &T::ExternalIPPort),
           Field("wan_ip_port", &T::WanIPPort, OmitEmpty), Field("intf_name", &T::InterfaceName),
           Field("ssid", &T::SSID, OmitEmpty));
OAC_FIELDS(DiscoveryInfo, Field("v4_discovery_details", &T::V4DiscoveryInfo),
           Field("v6_discovery_details", &T::V6DiscoveryInfo));
OAC_FIELDS(User, Field("username", &T::Username, OmitEmpty), Field("email", &T::EMail, OmitEmpty));
OAC_FIELDS(PAG, Field("id", &T::ID, OmitEmpty), Field("type", &T::Type, OmitEmpty));
// With every key optional, a default seed is "{}". The last three keys, base, idinep and delta,
// stand for SPIDBase, IDinEP and SPIDDelta.
OAC_FIELDS(Seed, Field("id", &T::ID, OmitEmpty), Field("seed", &T::Seed, OmitEmpty),
           Field("creation", &T::CreationTime, OmitEmpty),
           Field("activation", &T::ActivationTime, OmitEmpty),
           Field("expiry", &T::ExpiryTime, OmitEmpty), Field("hash", &T::Hash, OmitEmpty),
           Field("status", &T::Status, OmitEmpty), Field("base", &T::SPIDBase, OmitEmpty),
           Field("idinep", &T::IDinEP, OmitEmpty), Field("delta", &T::SPIDDelta, OmitEmpty));
OAC_FIELDS(PagInfoRequestV3, Field("user", &T::User, OmitEmpty),
           Field("preferred_pag", &T::PreferredPAG, OmitEmpty),
           Field("agent_disc_info", &T::AgentDiscoveryInfo),
           Field("force_device_tunnel", &T::ForceDeviceTunnel, OmitEmpty),
           Field("supported_algos", &T::SupportedAlgos));
OAC_FIELDS(PagInfoResponseV3, Field("pag_id", &T::PAGID),
           Field("pag_discovery_info", &T::PagDiscoveryInfo),
           Field("rupag_address", &T::RuPAGAddress));
// The flags differ on purpose of the wire form: rupag_success is written even when false,
// force_device_tunnel only when true, and direct_over_lan whenever it holds a value. An unset user
// still appears as "user":{}.
OAC_FIELDS(ProfileRequestV3, Field("user", &T::User, OmitEmpty),
           Field("preferred_pag", &T::PreferredPAG, OmitEmpty),
           Field("agent_disc_info", &T::AgentDiscoveryInfo), Field("agent_seed", &T::AgentSeed),
           Field("rupag_success", &T::RuPAGSuccess),
           Field("force_device_tunnel", &T::ForceDeviceTunnel, OmitEmpty),
           Field("supported_algos", &T::SupportedAlgos),
           Field("dhcp_lease_expiry", &T::DhcpLeaseExpiry, OmitEmpty),
           Field("hwaddr", &T::HwAddress, OmitEmpty),
           Field("direct_over_lan", &T::DirectlyConnectedToPAG, OmitEmpty));
// The heartbeat address goes under the short key "hb". Nothing here is optional, so every key is
// written.
OAC_FIELDS(PAGInfo, Field("id", &T::ID), Field("discovery_info", &T::DiscoveryInfo),
           Field("seed", &T::Seed), Field("hb", &T::Heartbeat),
           Field("display_name", &T::DisplayName), Field("try_me", &T::TryMeAddress));
OAC_FIELDS(AgentInfo, Field("tun_addr", &T::TunnelAddress), Field("seed", &T::Seed),
           Field("mtu", &T::MTU));
OAC_FIELDS(DNSInfo, Field("route_all_domains", &T::RouteAllDomains, OmitEmpty),
           Field("servers", &T::Servers, OmitEmpty),
           Field("match_domains", &T::MatchDomains, OmitEmpty),
           Field("search_domains", &T::SearchDomains, OmitEmpty));
// The five lists vanish when empty, while add_conflicting is written even when false.
OAC_FIELDS(RouteInfo, Field("add_conflicting", &T::AddConflicting),
           Field("forced_inclusion", &T::ForcedInclusion, OmitEmpty),
           Field("inclusion", &T::Inclusion, OmitEmpty),
           Field("exclusion", &T::Exclusion, OmitEmpty),
           Field("inclusion_domains", &T::InclusionDomains, OmitEmpty),
           Field("exclusion_domains", &T::ExclusionDomains, OmitEmpty));
OAC_FIELDS(RoutingInfo, Field("full_tun", &T::FullTunnel, OmitEmpty),
           Field("dns_info", &T::DNS, OmitEmpty), Field("route_info", &T::RouteInfo));
// createtunnel is written only when true but is_restricted in both cases; on reading, an absent
// createtunnel gives false.
OAC_FIELDS(ProfileResponseV3, Field("pag_info", &T::PAGInfo), Field("agent_info", &T::AgentInfo),
           Field("routing_info", &T::RoutingInfo), Field("algo", &T::Algo),
           Field("createtunnel", &T::CreateTunnel, OmitEmpty),
           Field("is_restricted", &T::IsRestricted));
OAC_FIELDS(PAGListRequestV2, Field("supported_algos", &T::SupportedAlgos));
// Names the inherited id and type again, because only entries listed here are encoded and the
// table of PAG is not merged in. A key added to PAG must be added here too.
OAC_FIELDS(PAGState, Field("id", &T::ID, OmitEmpty), Field("type", &T::Type, OmitEmpty),
           Field("name", &T::Name, OmitEmpty), Field("location", &T::Location, OmitEmpty),
           Field("status", &T::Status, OmitEmpty), Field("city", &T::City, OmitEmpty),
           Field("region", &T::Region, OmitEmpty), Field("country", &T::Country, OmitEmpty),
           Field("latitude", &T::Latitude, OmitEmpty), Field("longitude", &T::Longitude, OmitEmpty),
           Field("replica_number", &T::ReplicaNumber, OmitEmpty));
OAC_FIELDS(PAGListResponseV2, Field("pags", &T::PAGs, OmitEmpty));
// An unset user is written as "user":{}, and subject and body are written even when empty.
OAC_FIELDS(FeedbackRequestV3, Field("user", &T::User, OmitEmpty), Field("subject", &T::Subject),
           Field("body", &T::Body));
OAC_FIELDS(FeedbackResponse, Field("ticket_id", &T::TicketID));

#undef OAC_FIELDS

}  // namespace jsonx
