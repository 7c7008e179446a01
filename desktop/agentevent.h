// The tray application's own records of one agent event, and their reading from the event's JSON.
// Every line the agent link delivers is one event with "type", "update_type", "response" and
// "agentinfo"; the screens work only on these records, passed by value.
//
// Reading never fails: a missing, null or mistyped value reads as 0, false or the empty text, and
// nothing is logged.
// - integers: a JSON number with a whole value inside the signed 32-bit range, else 0; 64-bit
//   fields follow the same rule (so they only ever hold 32-bit values);
// - booleans: only the literal true; texts: only JSON strings; doubles: any JSON number;
// - a missing or non-object parent reads as an empty object, a non-array list as empty.
//
// Thread-safety: plain values; the functions are pure.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QVector>
#include <array>

namespace kaltoui {

// Event types of the UI protocol (the event's "type").
enum EventType : int {
  kEventUpdate = 0,
  kEventActivation = 1,
  kEventActivationStatus = 2,
  kEventDeactivation = 3,
  kEventUserRegistration = 4,
  kEventUserDeregistration = 5,
  kEventUserActivation = 6,
  kEventFeedback = 7,
  kEventAuthentication = 8,
  kEventPAGList = 9,
  kEventPAGPreference = 10,
  kEventNotification = 11,
  kEventViolationList = 12,
  kEventActivationQR = 13,
  kEventPeerList = 14,
};

// The status of a request (the response's "type"; absent means success).
enum ResponseType : int {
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

// A gateway preference: its identifier and its kind (1 edge, 2 edge group, 3 cluster).
struct PAG {
  QString id;
  qint32 type = 0;
};

// The secure-connection group of the agent information; reset as a whole while the agent has no
// data yet.
struct SecConnInfo {
  bool enabled = false;
  // 1 connecting, 2 connected, 3 disconnecting, 4 disconnected, 5 already in the network.
  qint32 status = 0;
  bool userControlDisabled = false;
  // 1 discovery ... 8 connected (the tunnel's progress).
  qint32 state = 0;
  QString privateAddress;
  qint32 privatePort = 0;
  QString publicAddress;
  qint32 publicPort = 0;
  QString interfaceName;
  QString gatewayName;
  QString gatewayAddress;
  qint32 gatewayPort = 0;
  QString gatewayTryMe;
  QString tunnelAddress;
  bool fullTunnel = false;
  qint64 tunnelUptime = 0;
  bool gatewaySelectionAllowed = false;
  bool peerDiscoveryAllowed = false;
  // Never set: the agent's network-stability report is not shown.
  bool offline = false;
  bool unstable = false;
};

struct AgentInfo {
  // 0 not activated, 1 activated, 2 pending approval.
  qint32 activationState = 0;
  QString email;
  // 0 none, 1 in progress, 2 failed, 3 succeeded.
  qint32 userAuthState = 0;
  PAG preferredGateway;
  QString enterpriseName;
  QString deviceName;
  bool dataAvailable = false;
  bool edrEnabled = false;
  qint32 edrStatus = 0;
  bool dpmEnabled = false;
  SecConnInfo secConn;
  bool notifyViolation = false;
  qint32 userIdMethod = 0;
  // 1 allow, 2 allow with password, 3 block.
  qint32 deactivationPolicy = 0;
  bool agentIsolated = false;
  bool forcedSignIn = false;
};

struct PAGEntry {
  QString id;
  qint32 type = 0;
  QString name;
  QString location;
  // 1 active, 2 inactive.
  qint32 status = 0;
  QString city;
  QString region;
  QString country;
  double latitude = 0;
  double longitude = 0;
  qint32 replicaNumber = 0;
};

struct PeerEntry {
  QString caname;
  QString drname;
  QString addr;
};

struct ViolationAttribute {
  QString vendor;
  QString version;
  QString command;
  QString protocol;
  QString condition;
  QString key;
  QString value;
};

struct ViolationEntry {
  QString name;
  QString path;
  QVector<ViolationAttribute> attributes;
};

struct ViolationCriterion {
  QString condition;
  QVector<ViolationEntry> entries;
};

// The compliance-violation categories in the order of `Response::violations`: the key under
// "violation_list" and the key of the entry list inside each of its elements.
struct ViolationCategory {
  const char* key;
  const char* entriesKey;
};
inline constexpr std::array<ViolationCategory, 16> kViolationCategories{{
    {"program", "programs"},
    {"process", "processes"},
    {"port", "ports"},
    {"nw_intf", "nwintfs"},
    {"os_info", "os_info"},
    {"hw_info", "hw_info"},
    {"registry", "registry_info"},
    {"win_firewall", "firewall"},
    {"client_cert", "cert"},
    {"trust_cert", "cert"},
    {"managed_cert", "cert"},
    {"vpn", "vpn"},
    {"win_antivirus", "antivirus"},
    {"filepath", "files"},
    {"win_autorun", "programs"},
    {"smb_share", "smb_shared"},
}};

struct NetAccessNotification {
  // 1 blocked, 2 block scheduled, 3 access enabled again.
  qint32 type = 0;
  qint64 blockTimeUnix = 0;
  QString blockedSubnets;
};

struct Response {
  qint32 status = ResponseTypeSuccess;
  QString ticketId;
  qint64 registrationNextAttempt = 0;
  qint64 registrationOtpValidity = 0;
  qint64 userActivationNextAttempt = 0;
  QString browserLaunchUrl;
  QVector<PAGEntry> pags;
  NetAccessNotification netAccess;
  std::array<QVector<ViolationCriterion>, kViolationCategories.size()> violations;
  // Backslashes removed.
  QString qrCode;
  QVector<PeerEntry> peers;
  qint64 activationNextAttempt = 0;
  qint64 activationOtpValidity = 0;
};

// The agent information of one event (its "agentinfo"). With the display name "VelmoQiro" the
// gateway selection is reported as not allowed.
AgentInfo parseAgentInfo(const QJsonObject& event);

// One category of the violation list; `entriesKey` names the entry list inside each element.
QVector<ViolationCriterion> parseViolationCategory(const QJsonArray& category,
                                                   const QString& entriesKey);

// The response of one event (its "response").
Response parseResponse(const QJsonObject& event);

// Whether the event's "response" is missing, not an object, or an object without keys.
bool responseIsEmpty(const QJsonObject& event);

// The event's "type" by the integer rule.
qint32 eventType(const QJsonObject& event);

}  // namespace kaltoui

Q_DECLARE_METATYPE(kaltoui::AgentInfo)
Q_DECLARE_METATYPE(kaltoui::Response)
Q_DECLARE_METATYPE(kaltoui::PAG)
Q_DECLARE_METATYPE(kaltoui::ResponseType)
