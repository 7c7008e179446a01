// Records of the UI protocol between the desktop user interface and the agent service. The user
// interface sends a KaltoRequest; the agent sends a KaltoEvent, as the reply to a request or
// unasked as a push to every subscribed user interface. An event may carry a Response (a
// request's outcome) and an AgentInfo (the agent's state as the user interface shows it). Each
// record travels as one JSON object on one line over loopback TCP.
//
// JSON form (jsonx): lower-case keys in declaration order; members marked omit (OmitEmpty in the
// tables below) are left out at 0, false, "", an empty list or an absent optional; other members
// are always written, an absent optional record as null; nested records always, as {} when all
// their members are left out. Reading matches keys in any letter case, ignores unknown keys,
// leaves a missing key or null at its empty value and rejects the whole line on a value of the
// wrong kind or a number outside its member's width (a "type" of 256, a negative "e2e_id").
// Events are written with "<", ">" and "&" escaped as \u003c, \u003e and \u0026 (String).
//
// A fresh agent's subscription reply reads:
//   {"type":0,"agentinfo":{"user":{"pref_pag":{}},"features":{"data_available":false,
//    "secconn":{"enabled":false,"nw_stability_info":{},"localwan":{"private_addr":{},
//    "public_addr":{}},"pag":{"addr":{}},"session":{}},"config":{}}}}
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/jsonx/jsonx.h"
#include "pkg/common/message/ui/violations.h"

namespace ui {

// ---- Enumerations (8-bit unless stated; values not listed are carried as they are) ----

// The request's "type". The agent answers 1, 2, 4, 9, 10, 11 and 13; 8 is handled but never
// answered; the others get no reply.
enum RequestType : std::uint8_t {
  RequestTypeSubscribe = 1,           // "subscribe_req"
  RequestTypeActivation = 2,          // "activation_req"
  RequestTypeVerifyActivation = 3,    // no body
  RequestTypeDeactivation = 4,        // "deactivation_req"
  RequestTypeUserRegistration = 5,    // "user_registration_req"
  RequestTypeUserDeregistration = 6,  // "user_deregistration_req"
  RequestTypeUserActivation = 7,      // "user_activation_req"
  RequestTypeSecConnToggle = 8,       // "enable_secconn_status"
  RequestTypeFeedback = 9,            // "feedback"
  RequestTypePAGList = 10,            // no body
  RequestTypePAGPreference = 11,      // "pag_preference"
  RequestTypeViolationList = 12,      // no body
  RequestTypeActivationQR = 13,       // "act_qr_info_req"
  RequestTypePeerList = 14,           // no body
  RequestTypeRebootCancelled = 15,    // no body
};

// The event's "type". The agent sends 0, 1, 3, 7, 9, 10 and 13.
enum EventType : std::uint8_t {
  EventTypeUpdate = 0,  // agent information: the subscription reply and every push
  EventTypeActivation = 1,
  EventTypeActivationStatus = 2,
  EventTypeDeactivation = 3,
  EventTypeUserRegistration = 4,
  EventTypeUserDeregistration = 5,
  EventTypeUserActivation = 6,
  EventTypeFeedback = 7,
  EventTypeAuthentication = 8,
  EventTypePAGList = 9,
  EventTypePAGPreference = 10,
  EventTypeNotification = 11,
  EventTypeViolationList = 12,
  EventTypeActivationQR = 13,
  EventTypePeerList = 14,
};

// A push's "update_type" (2, 3 and 6 are not used).
enum UpdateType : std::uint8_t {
  UpdateTypeDataAvailable = 0,    // first successful feature audit
  UpdateTypeSecConn = 1,          // secure-connection status or tunnel state changed
  UpdateTypeActivationState = 4,  // device activated or deactivated
  UpdateTypeCloudConfig = 5,      // enterprise or device name or deactivation policy changed
  UpdateTypePAGPreference = 7,    // stored preferred gateway changed
};

// A response's "type": the status of a request (27 and 35 are not used). 0 is never written.
enum ResponseType : std::uint8_t {
  ResponseTypeSuccess = 0,
  ResponseTypeInvalidActivationCode = 1,
  ResponseTypeInvalidName = 2,
  ResponseTypeInvalidEmail = 3,
  ResponseTypeInvalidOTP = 4,
  ResponseTypeOTPSent = 5,
  ResponseTypeOTPResendBlocked = 6,
  ResponseTypeOTPAttemptsBlocked = 7,
  ResponseTypeActivationFailure = 8,
  ResponseTypeUserActivated = 9,
  ResponseTypeUserRegistrationFailure = 10,
  ResponseTypeSignOutFailure = 11,
  ResponseTypeUserAssociationFailure = 12,
  ResponseTypeFeedbackFailure = 13,
  ResponseTypeAlreadyActivated = 14,
  ResponseTypeNotActivated = 15,
  ResponseTypeDeactivationFailure = 16,
  ResponseTypeDeactivationPasswordRequired = 17,
  ResponseTypeWrongDeactivationPassword = 18,
  ResponseTypeDeactivationNotAllowed = 19,
  ResponseTypeAdminApprovalRequired = 20,
  ResponseTypeDuplicateDeviceName = 21,
  ResponseTypeVerificationFailure = 22,
  ResponseTypeLaunchBrowser = 23,
  ResponseTypePAGListFailure = 24,
  ResponseTypeSecConnNotSubscribed = 25,
  ResponseTypePAGPreferenceFailure = 26,
  ResponseTypeNetAccessNotification = 28,
  ResponseTypeViolationListFailure = 29,
  ResponseTypeActivationNotAllowed = 30,
  ResponseTypeActivationCodeExpired = 31,
  ResponseTypeMaxDevicesReached = 32,
  ResponseTypeQRScanPending = 33,
  ResponseTypePeerListFailure = 34,
  ResponseTypeRebootRequired = 36,
};

enum ActivationState : std::uint8_t {
  ActivationStateNotActivated = 0,
  ActivationStateActivated = 1,
  ActivationStatePending = 2,
};

enum ActivationType : std::uint8_t {
  ActivationTypeCode = 0,   // "act_code"
  ActivationTypeQR = 1,     // "act_qr"
  ActivationTypeEmail = 2,  // "act_email"
};

enum AuthState : std::uint8_t {
  AuthStateInProgress = 1,
  AuthStateFailed = 2,
  AuthStateSucceeded = 3,
};

// 0 when the controller gave no known policy.
enum DeactivationConfig : std::uint8_t {
  DeactivationConfigAllow = 1,
  DeactivationConfigAllowWithPassword = 2,
  DeactivationConfigBlock = 3,
};

enum EDRStatus : std::uint8_t {
  EDRStatusConnecting = 1,
  EDRStatusConnected = 2,
};

enum NetNtfType : std::uint8_t {
  NetNtfTypeBlocked = 1,
  NetNtfTypeBlockScheduled = 2,
  NetNtfTypeUnblocked = 3,
};

// 0 for any other gateway status.
enum PAGStatus : std::uint8_t {
  PAGStatusActive = 1,
  PAGStatusInactive = 2,
};

// 0 for any other gateway type.
enum PAGType : std::uint8_t {
  PAGTypeEdge = 1,
  PAGTypeEdgeGroup = 2,
  PAGTypeCreCluster = 3,
};

enum SecConnStatus : std::uint8_t {
  SecConnStatusConnecting = 1,
  SecConnStatusConnected = 2,
  SecConnStatusDisconnecting = 3,
  SecConnStatusDisconnected = 4,
  SecConnStatusAlreadyInNetwork = 5,
};

enum SecConnState : std::uint8_t {
  SecConnStateDiscovery = 1,
  SecConnStateFetchingPAGInfo = 2,
  SecConnStateCheckingPAGReachability = 3,
  SecConnStateFetchingProfile = 4,
  SecConnStateAlreadyInNetwork = 5,
  SecConnStateCreatingSession = 6,
  SecConnStateSessionTimeout = 7,
  SecConnStateConnected = 8,
};

// 2 to 5 are other sign-in kinds without names; the agent never sets it.
enum UserIdentificationMethod : std::uint8_t {
  UserIdentificationMethodEmail = 1,
};

// 32-bit signed, no values used.
enum QuarantineAction : std::int32_t {};
enum AntivirusScanSrc : std::int32_t {};
enum AntivirusScanStatus : std::int32_t {};
enum AntivirusScanType : std::int32_t {};

// ---- Request records ----

struct SubscribeReq {
  std::string Username;  // not read by the agent
};

struct ActivationQRInfoReq {
  bool RegenerateQRCode = false;  // true asks for a fresh QR text
};

struct CodeActivationReq {
  std::string Code;
  std::string Name;
};

struct QRActivationReq {
  std::string Code;   // the QR text's code
  std::string SvcID;  // the account's service ID; omit
};

struct EmailActivationReq {
  std::string Email;
  std::string Name;
  std::int64_t Otp = 0;  // omit
};

struct ActivationReq {
  ui::ActivationType ActivationType{};  // not read by the agent
  ui::CodeActivationReq CodeActivationReq;
  ui::QRActivationReq QRActivationReq;
  ui::EmailActivationReq EmailActivationReq;
};

struct DeactivationRequest {
  std::string Password;
};

struct UserRegistrationReq {
  std::string Email;
};

struct UserDeregistrationRequest {};

struct UserActivationReq {
  std::string Email;
  std::string OTP;
};

struct Feedback {
  std::string Title;
  std::string Description;
};

// A gateway reference; both members omit.
struct PAG {
  std::string ID;
  PAGType Type{};
};

// No request type uses it; members omit.
struct MaliciousFileAction {
  std::int32_t Id = 0;
  QuarantineAction Action{};
};

// No request type uses it as a request body; members omit.
struct AntivirusScanDetails {
  std::int32_t Id = 0;
  std::vector<std::string> FilePaths;
  std::uint64_t FileScanned = 0;
  std::vector<std::int32_t> InfectedFiles;
  AntivirusScanStatus Status{};
  AntivirusScanType Type{};
  std::int64_t TsStart = 0;
  std::int64_t TsEnd = 0;
};

struct KaltoRequest {
  std::uint32_t EndID = 0;  // "e2e_id", omit; 0 or missing: the agent draws one
  RequestType Type{};
  ui::SubscribeReq SubscribeReq;
  ui::ActivationQRInfoReq ActivationQRInfoReq;
  ui::ActivationReq ActivationReq;
  DeactivationRequest DeactivationReq;
  ui::UserRegistrationReq UserRegistrationReq;
  UserDeregistrationRequest UserDeregistrationReq;
  ui::UserActivationReq UserActivationReq;
  ui::Feedback Feedback;
  bool EnableSecConn = false;  // "enable_secconn_status", omit: false or missing switches off
  PAG PAGPreference;
  ui::MaliciousFileAction MaliciousFileAction;
  AntivirusScanDetails AntivirusScanReq;
};

// ---- Response records (every member inside them is omit) ----

struct ActivationResp {
  std::int64_t NextAttemptUnix = 0;
  std::int64_t OTPValidityUnix = 0;
};

struct FeedbackResp {
  std::string TicketID;  // the ticket of an uploaded feedback
};

struct UserRegistrationResp {
  std::int64_t NextAttemptUnix = 0;
  std::int64_t OTPValidityUnix = 0;
};

struct ActivationQRInfo {
  std::string Code;  // the activation QR text
};

struct UserActivationResp {
  std::int64_t NextAttemptUnix = 0;
};

struct AuthenticationResp {
  std::string BrowserLaunchURL;
};

// A gateway row: "id" and "type" of the gateway stand at the row's own level.
struct PAGState : PAG {
  std::string Name;
  std::string Location;
  PAGStatus Status{};
  std::string City;
  std::string Region;
  std::string Country;
  double Latitude = 0;
  double Longitude = 0;
  std::int64_t ReplicaNumber = 0;
};

struct PAGListing {
  std::vector<PAGState> PAGs;
};

struct PeerInfo {
  std::string CloudAssignedName;
  std::string DeviceReportedName;
  std::string Address;
};

struct PeerListing {
  std::vector<PeerInfo> PeerList;
};

struct NetAccessNotification {
  NetNtfType UpdateType{};
  std::int64_t BlockAccessInUnix = 0;
  std::string BlockedSubnets;
};

struct BloomFilterInfo {
  std::string Name;
  std::string DisplayName;
  std::string AlertType;
};

struct MaliciousFileNotification {
  std::int32_t Id = 0;
  std::string FilePath;
  QuarantineAction Action{};
  std::int64_t FileTS = 0;
  std::int64_t ActionTS = 0;
  AntivirusScanSrc Source{};
  std::string MaliciousHash;
  std::string HashType;
  BloomFilterInfo BloomFilter;  // always written
  std::string YaraInfo;
};

struct Notification {
  NetAccessNotification NetAccess;          // always written
  MaliciousFileNotification MaliciousFile;  // always written
};

struct MaliciousFileList {
  std::vector<MaliciousFileNotification> List;
};

struct AntivirusScanList {
  std::vector<AntivirusScanDetails> List;
};

// A request's outcome; every nested record is written, as {} when empty.
struct Response {
  ResponseType Type{};  // omit: absent means success
  ui::ActivationResp ActivationResp;
  ui::FeedbackResp FeedbackResp;
  ui::UserRegistrationResp UserRegistrationResp;
  ui::ActivationQRInfo ActivationQRInfo;
  ui::UserActivationResp UserActivationResp;
  ui::AuthenticationResp AuthenticationResp;
  ui::PAGListing PAGListing;
  ui::PeerListing PeerListing;
  ui::Notification Notification;
  ViolationList DPMViolationList;
  ui::MaliciousFileList MaliciousFileList;
  ui::AntivirusScanList AntivirusScanList;
};

// ---- Agent information ----

// Members omit unless noted.
struct UserInfo {
  std::string Email;
  AuthState ADAuthState{};
  PAG PreferredPAG;  // always written
};

struct EDRInfo {
  bool Enabled = false;
  EDRStatus Status{};
  bool DPMEnabled = false;
};

struct DPMInfo {
  bool NotifyViolation = false;
};

struct AgentCloudConfig {
  ui::UserIdentificationMethod UserIdentificationMethod{};
  ui::DeactivationConfig DeactivationConfig{};  // the controller's deactivation policy
};

struct UIAlerts {
  bool AgentIsolated = false;
};

struct UIControl {
  bool ForcedSignin = false;
};

struct NetworkStabilityInfo {
  bool Offline = false;
  bool Unstable = false;
};

struct Address {
  std::string IP;  // the address in its usual text form
  std::uint32_t Port = 0;
};

struct LocalWANDetails {
  Address PrivateAddress;  // always written
  Address PublicAddress;   // always written: as seen from outside
  std::string InterfaceName;
};

struct PAGDetails {
  std::string Name;
  ui::Address Address;  // always written
  std::string TryMe;
};

struct SessionDetails {
  std::string TunnelIP;
  bool FullTunnelEnabled = false;
  std::uint64_t TunnelUpTime = 0;  // when the tunnel came up, ns since the Unix epoch; 0: none
};

// The secure connection as the user interface shows it; all members stay empty while the
// feature is not enabled for the device.
struct SecConnInfo {
  bool Enabled = false;  // always written
  SecConnStatus Status{};
  bool StatusUserCtrlDisabled = false;
  bool PAGSelectionAllowed = false;
  bool PeerDiscoveryAllowed = false;
  SecConnState State{};
  ui::NetworkStabilityInfo NetworkStabilityInfo;  // always written
  LocalWANDetails LocalWan;                       // always written
  PAGDetails PAG;                                 // always written
  SessionDetails Session;                         // always written
};

struct Features {
  bool DataAvailable = false;  // always written: a feature audit has succeeded
  std::optional<EDRInfo> EDR;
  std::optional<SecConnInfo> SecConn;
  std::optional<DPMInfo> DPM;
  std::optional<ui::AgentCloudConfig> AgentCloudConfig;
};

// The agent's state; the agent fills User and Features on every event.
struct AgentInfo {
  ActivationState State{};  // omit: absent means not activated
  std::optional<UserInfo> User;
  std::string EntName;
  std::string DeviceName;
  std::optional<ui::Features> Features;
  std::optional<ui::UIAlerts> UIAlerts;
  std::optional<ui::UIControl> UIControl;
};

struct KaltoEvent {
  EventType Type{};                        // always written, 0 included
  ui::UpdateType UpdateType{};             // omit: absent on replies and on pushes of kind 0
  std::optional<ui::Response> Response;    // omit
  std::optional<ui::AgentInfo> AgentInfo;  // omit; the agent puts it on every event

  // The event's JSON text with "<", ">" and "&" escaped: what goes on the wire and in the logs.
  std::string String() const;
};

}  // namespace ui

namespace jsonx {

// ---- Request tables ----

template <>
struct Fields<ui::SubscribeReq> {
  static constexpr auto fields = std::make_tuple(Field("username", &ui::SubscribeReq::Username));
};

template <>
struct Fields<ui::ActivationQRInfoReq> {
  static constexpr auto fields =
      std::make_tuple(Field("regenerate_code", &ui::ActivationQRInfoReq::RegenerateQRCode));
};

template <>
struct Fields<ui::CodeActivationReq> {
  using T = ui::CodeActivationReq;
  static constexpr auto fields = std::make_tuple(Field("code", &T::Code), Field("name", &T::Name));
};

template <>
struct Fields<ui::QRActivationReq> {
  using T = ui::QRActivationReq;
  static constexpr auto fields =
      std::make_tuple(Field("code", &T::Code), Field("svc_id", &T::SvcID, OmitEmpty));
};

template <>
struct Fields<ui::EmailActivationReq> {
  using T = ui::EmailActivationReq;
  static constexpr auto fields = std::make_tuple(Field("email", &T::Email), Field("name", &T::Name),
                                                 Field("otp", &T::Otp, OmitEmpty));
};

template <>
struct Fields<ui::ActivationReq> {
  using T = ui::ActivationReq;
  static constexpr auto fields = std::make_tuple(
      Field("act_type", &T::ActivationType), Field("act_code", &T::CodeActivationReq),
      Field("act_qr", &T::QRActivationReq), Field("act_email", &T::EmailActivationReq));
};

template <>
struct Fields<ui::DeactivationRequest> {
  static constexpr auto fields =
      std::make_tuple(Field("password", &ui::DeactivationRequest::Password));
};

template <>
struct Fields<ui::UserRegistrationReq> {
  static constexpr auto fields = std::make_tuple(Field("email", &ui::UserRegistrationReq::Email));
};

template <>
struct Fields<ui::UserDeregistrationRequest> {
  static constexpr auto fields = std::make_tuple();
};

template <>
struct Fields<ui::UserActivationReq> {
  using T = ui::UserActivationReq;
  static constexpr auto fields = std::make_tuple(Field("email", &T::Email), Field("otp", &T::OTP));
};

template <>
struct Fields<ui::Feedback> {
  using T = ui::Feedback;
  static constexpr auto fields =
      std::make_tuple(Field("title", &T::Title), Field("description", &T::Description));
};

template <>
struct Fields<ui::PAG> {
  using T = ui::PAG;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::ID, OmitEmpty), Field("type", &T::Type, OmitEmpty));
};

template <>
struct Fields<ui::MaliciousFileAction> {
  using T = ui::MaliciousFileAction;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::Id, OmitEmpty), Field("action", &T::Action, OmitEmpty));
};

template <>
struct Fields<ui::AntivirusScanDetails> {
  using T = ui::AntivirusScanDetails;
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::Id, OmitEmpty), Field("file_paths", &T::FilePaths, OmitEmpty),
      Field("file_scanned", &T::FileScanned, OmitEmpty),
      Field("infected_files", &T::InfectedFiles, OmitEmpty), Field("status", &T::Status, OmitEmpty),
      Field("type", &T::Type, OmitEmpty), Field("start_ts", &T::TsStart, OmitEmpty),
      Field("end_ts", &T::TsEnd, OmitEmpty));
};

template <>
struct Fields<ui::KaltoRequest> {
  using T = ui::KaltoRequest;
  static constexpr auto fields = std::make_tuple(
      Field("e2e_id", &T::EndID, OmitEmpty), Field("type", &T::Type),
      Field("subscribe_req", &T::SubscribeReq), Field("act_qr_info_req", &T::ActivationQRInfoReq),
      Field("activation_req", &T::ActivationReq), Field("deactivation_req", &T::DeactivationReq),
      Field("user_registration_req", &T::UserRegistrationReq),
      Field("user_deregistration_req", &T::UserDeregistrationReq),
      Field("user_activation_req", &T::UserActivationReq), Field("feedback", &T::Feedback),
      Field("enable_secconn_status", &T::EnableSecConn, OmitEmpty),
      Field("pag_preference", &T::PAGPreference),
      Field("malicious_file_action", &T::MaliciousFileAction),
      Field("antivirus_scan_req", &T::AntivirusScanReq));
};

// ---- Response tables ----

template <>
struct Fields<ui::ActivationResp> {
  using T = ui::ActivationResp;
  static constexpr auto fields =
      std::make_tuple(Field("next_attempt_unix", &T::NextAttemptUnix, OmitEmpty),
                      Field("otp_validity", &T::OTPValidityUnix, OmitEmpty));
};

template <>
struct Fields<ui::FeedbackResp> {
  static constexpr auto fields =
      std::make_tuple(Field("ticket_id", &ui::FeedbackResp::TicketID, OmitEmpty));
};

template <>
struct Fields<ui::UserRegistrationResp> {
  using T = ui::UserRegistrationResp;
  static constexpr auto fields =
      std::make_tuple(Field("next_attempt_unix", &T::NextAttemptUnix, OmitEmpty),
                      Field("otp_validity", &T::OTPValidityUnix, OmitEmpty));
};

template <>
struct Fields<ui::ActivationQRInfo> {
  static constexpr auto fields =
      std::make_tuple(Field("code", &ui::ActivationQRInfo::Code, OmitEmpty));
};

template <>
struct Fields<ui::UserActivationResp> {
  static constexpr auto fields = std::make_tuple(
      Field("next_attempt_unix", &ui::UserActivationResp::NextAttemptUnix, OmitEmpty));
};

template <>
struct Fields<ui::AuthenticationResp> {
  static constexpr auto fields = std::make_tuple(
      Field("browser_launch_url", &ui::AuthenticationResp::BrowserLaunchURL, OmitEmpty));
};

template <>
struct Fields<ui::PAGState> {
  using T = ui::PAGState;
  static constexpr auto fields = std::tuple_cat(
      Fields<ui::PAG>::fields,
      std::make_tuple(
          Field("name", &T::Name, OmitEmpty), Field("location", &T::Location, OmitEmpty),
          Field("status", &T::Status, OmitEmpty), Field("city", &T::City, OmitEmpty),
          Field("region", &T::Region, OmitEmpty), Field("country", &T::Country, OmitEmpty),
          Field("latitude", &T::Latitude, OmitEmpty), Field("longitude", &T::Longitude, OmitEmpty),
          Field("replica_number", &T::ReplicaNumber, OmitEmpty)));
};

template <>
struct Fields<ui::PAGListing> {
  static constexpr auto fields = std::make_tuple(Field("pags", &ui::PAGListing::PAGs, OmitEmpty));
};

template <>
struct Fields<ui::PeerInfo> {
  using T = ui::PeerInfo;
  static constexpr auto fields = std::make_tuple(Field("caname", &T::CloudAssignedName, OmitEmpty),
                                                 Field("drname", &T::DeviceReportedName, OmitEmpty),
                                                 Field("addr", &T::Address, OmitEmpty));
};

template <>
struct Fields<ui::PeerListing> {
  static constexpr auto fields =
      std::make_tuple(Field("peers", &ui::PeerListing::PeerList, OmitEmpty));
};

template <>
struct Fields<ui::NetAccessNotification> {
  using T = ui::NetAccessNotification;
  static constexpr auto fields =
      std::make_tuple(Field("type", &T::UpdateType, OmitEmpty),
                      Field("block_time_unix", &T::BlockAccessInUnix, OmitEmpty),
                      Field("blocked_subnets", &T::BlockedSubnets, OmitEmpty));
};

template <>
struct Fields<ui::BloomFilterInfo> {
  using T = ui::BloomFilterInfo;
  static constexpr auto fields = std::make_tuple(Field("name", &T::Name, OmitEmpty),
                                                 Field("display_name", &T::DisplayName, OmitEmpty),
                                                 Field("alert_type", &T::AlertType, OmitEmpty));
};

template <>
struct Fields<ui::MaliciousFileNotification> {
  using T = ui::MaliciousFileNotification;
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::Id, OmitEmpty), Field("file_path", &T::FilePath, OmitEmpty),
      Field("action", &T::Action, OmitEmpty), Field("file_timestamp", &T::FileTS, OmitEmpty),
      Field("action_timestamp", &T::ActionTS, OmitEmpty), Field("source", &T::Source, OmitEmpty),
      Field("malicious_hash", &T::MaliciousHash, OmitEmpty),
      Field("hash_type", &T::HashType, OmitEmpty), Field("bloom_filter_info", &T::BloomFilter),
      Field("yara_info", &T::YaraInfo, OmitEmpty));
};

template <>
struct Fields<ui::Notification> {
  using T = ui::Notification;
  static constexpr auto fields = std::make_tuple(Field("net_access", &T::NetAccess),
                                                 Field("malicious_file", &T::MaliciousFile));
};

template <>
struct Fields<ui::MaliciousFileList> {
  static constexpr auto fields =
      std::make_tuple(Field("list", &ui::MaliciousFileList::List, OmitEmpty));
};

template <>
struct Fields<ui::AntivirusScanList> {
  static constexpr auto fields =
      std::make_tuple(Field("list", &ui::AntivirusScanList::List, OmitEmpty));
};

template <>
struct Fields<ui::Response> {
  using T = ui::Response;
  static constexpr auto fields = std::make_tuple(
      Field("type", &T::Type, OmitEmpty), Field("activation_resp", &T::ActivationResp),
      Field("feedback", &T::FeedbackResp),
      Field("user_registration_resp", &T::UserRegistrationResp),
      Field("act_qr_info", &T::ActivationQRInfo),
      Field("user_activation_resp", &T::UserActivationResp),
      Field("authentication_resp", &T::AuthenticationResp), Field("pag_listing", &T::PAGListing),
      Field("peer_listing", &T::PeerListing), Field("notification", &T::Notification),
      Field("violation_list", &T::DPMViolationList),
      Field("malicious_file_list", &T::MaliciousFileList),
      Field("antivirus_scan_list", &T::AntivirusScanList));
};

// ---- Agent information tables ----

template <>
struct Fields<ui::UserInfo> {
  using T = ui::UserInfo;
  static constexpr auto fields = std::make_tuple(Field("email", &T::Email, OmitEmpty),
                                                 Field("ad_auth_state", &T::ADAuthState, OmitEmpty),
                                                 Field("pref_pag", &T::PreferredPAG));
};

template <>
struct Fields<ui::EDRInfo> {
  using T = ui::EDRInfo;
  static constexpr auto fields = std::make_tuple(Field("enabled", &T::Enabled, OmitEmpty),
                                                 Field("status", &T::Status, OmitEmpty),
                                                 Field("dpm_enabled", &T::DPMEnabled, OmitEmpty));
};

template <>
struct Fields<ui::DPMInfo> {
  static constexpr auto fields =
      std::make_tuple(Field("notify_violation", &ui::DPMInfo::NotifyViolation, OmitEmpty));
};

template <>
struct Fields<ui::AgentCloudConfig> {
  using T = ui::AgentCloudConfig;
  static constexpr auto fields =
      std::make_tuple(Field("user_id_method", &T::UserIdentificationMethod, OmitEmpty),
                      Field("deact_cfg", &T::DeactivationConfig, OmitEmpty));
};

template <>
struct Fields<ui::UIAlerts> {
  static constexpr auto fields =
      std::make_tuple(Field("agent_isolated", &ui::UIAlerts::AgentIsolated, OmitEmpty));
};

template <>
struct Fields<ui::UIControl> {
  static constexpr auto fields =
      std::make_tuple(Field("forced_signin", &ui::UIControl::ForcedSignin, OmitEmpty));
};

template <>
struct Fields<ui::NetworkStabilityInfo> {
  using T = ui::NetworkStabilityInfo;
  static constexpr auto fields = std::make_tuple(Field("offline", &T::Offline, OmitEmpty),
                                                 Field("unstable", &T::Unstable, OmitEmpty));
};

template <>
struct Fields<ui::Address> {
  using T = ui::Address;
  static constexpr auto fields =
      std::make_tuple(Field("ip", &T::IP, OmitEmpty), Field("port", &T::Port, OmitEmpty));
};

template <>
struct Fields<ui::LocalWANDetails> {
  using T = ui::LocalWANDetails;
  static constexpr auto fields = std::make_tuple(Field("private_addr", &T::PrivateAddress),
                                                 Field("public_addr", &T::PublicAddress),
                                                 Field("intf_name", &T::InterfaceName, OmitEmpty));
};

template <>
struct Fields<ui::PAGDetails> {
  using T = ui::PAGDetails;
  static constexpr auto fields =
      std::make_tuple(Field("name", &T::Name, OmitEmpty), Field("addr", &T::Address),
                      Field("tryme", &T::TryMe, OmitEmpty));
};

template <>
struct Fields<ui::SessionDetails> {
  using T = ui::SessionDetails;
  static constexpr auto fields =
      std::make_tuple(Field("tunnel_ip", &T::TunnelIP, OmitEmpty),
                      Field("full_tunnel_enabled", &T::FullTunnelEnabled, OmitEmpty),
                      Field("tunnel_uptime", &T::TunnelUpTime, OmitEmpty));
};

template <>
struct Fields<ui::SecConnInfo> {
  using T = ui::SecConnInfo;
  static constexpr auto fields = std::make_tuple(
      Field("enabled", &T::Enabled), Field("status", &T::Status, OmitEmpty),
      Field("status_user_control_disabled", &T::StatusUserCtrlDisabled, OmitEmpty),
      Field("pag_selection_allowed", &T::PAGSelectionAllowed, OmitEmpty),
      Field("peer_discovery_allowed", &T::PeerDiscoveryAllowed, OmitEmpty),
      Field("state", &T::State, OmitEmpty), Field("nw_stability_info", &T::NetworkStabilityInfo),
      Field("localwan", &T::LocalWan), Field("pag", &T::PAG), Field("session", &T::Session));
};

template <>
struct Fields<ui::Features> {
  using T = ui::Features;
  static constexpr auto fields = std::make_tuple(
      Field("data_available", &T::DataAvailable), Field("edrinfo", &T::EDR, OmitEmpty),
      Field("secconn", &T::SecConn, OmitEmpty), Field("dpminfo", &T::DPM, OmitEmpty),
      Field("config", &T::AgentCloudConfig, OmitEmpty));
};

template <>
struct Fields<ui::AgentInfo> {
  using T = ui::AgentInfo;
  static constexpr auto fields = std::make_tuple(
      Field("activation_state", &T::State, OmitEmpty), Field("user", &T::User, OmitEmpty),
      Field("ent_name", &T::EntName, OmitEmpty), Field("dev_name", &T::DeviceName, OmitEmpty),
      Field("features", &T::Features, OmitEmpty), Field("ui_alerts", &T::UIAlerts, OmitEmpty),
      Field("ui_control", &T::UIControl, OmitEmpty));
};

template <>
struct Fields<ui::KaltoEvent> {
  using T = ui::KaltoEvent;
  static constexpr auto fields = std::make_tuple(
      Field("type", &T::Type), Field("update_type", &T::UpdateType, OmitEmpty),
      Field("response", &T::Response, OmitEmpty), Field("agentinfo", &T::AgentInfo, OmitEmpty));
};

}  // namespace jsonx
