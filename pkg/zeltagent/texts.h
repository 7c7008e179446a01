// Every text the agent manager writes to its log or returns as an error, in one place.
#pragma once

namespace zeltagent::text {

// Device record.
inline constexpr const char* kAgentDataLoadError = "Agent Data Load Error:[%s] Resetting Agent.";
// Placeholders are filled by position, so changing their number, order or type here means changing
// the arguments of the code that formats the text as well. The square brackets belong to the text
// and keep an empty argument visible as [].
inline constexpr const char* kAgentDataReadError = "Agent Data Read Error:[%s]";
inline constexpr const char* kAgentDataDeleteError = "Agent Data Delete Error:[%s]";
// %w takes an error as its argument, not a string, and standard printf has no such conversion for
// errors. The text must go through a formatter that knows the verb, and it works as a prefix: the
// cause follows the colon.
inline constexpr const char* kSetAgentData = "set agent data: %w";

// Manager run and state observer.
inline constexpr const char* kAlreadyActivated = "Agent already activated. DeviceUID:[%s]";
inline constexpr const char* kNotYetActivated =
    "Agent not yet activated. Waiting for activation...";
inline constexpr const char* kDeviceStateChange = "Device State Change. Old:[%s] New:[%s]";
inline constexpr const char* kOnCertsFoundError = "On Certs Found Execute Error:[%s]";
inline constexpr const char* kDeviceDeactivated = "Device Deactivated.";
// Takes the state as an integer, so a value that has no name can still be reported; an enum class
// value has to be cast first.
inline constexpr const char* kUnknownState = "unknown state:[%d]";

// Enrolment.
inline constexpr const char* kGetActivationQRLabel = "%s [GetActivationQR-Req]";
inline constexpr const char* kReceived = "%s Received";
inline constexpr const char* kActReqLabel = "%s [ActReq] Serial:[%s]";
inline constexpr const char* kActivationReceived = "%s Activation Request Received. ServiceID:[%s]";
inline constexpr const char* kUsingDomainPrefix = "%s Using Domain Prefix:[%s]";
inline constexpr const char* kActivationFailure = "%s Activation Failure:[%s]";
inline constexpr const char* kStoreActivationInfoError = "%s Store Activation Info Error:[%s]";
// Takes seven strings: the label, then one pair each for user, device and enterprise. All have the
// same type, so a swapped pair would still format without complaint and only the log would be
// wrong.
inline constexpr const char* kActivationSuccessful =
    "%s Activation Successful. User:[%s][%s] Device:[%s][%s] Enterprise:[%s][%s]";
inline constexpr const char* kLabelAndText = "%s : %s";
inline constexpr const char* kServerDomainPrefixFileError =
    "%s : Server Domain Prefix File Read Error : [%s]";
// Names the file in front of the wrapped cause, which tells failures of different files apart once
// the error has been passed up.
inline constexpr const char* kServerCodeFile = "file[%s]: %w";
// The arguments are the label, the refused prefix and the place it came from. The rule stated here
// is stricter than the one in kBadDomain, since an underscore is not allowed in a prefix. If the
// accepted characters change, this wording has to change with them.
inline constexpr const char* kDomainPrefixRefused =
    "%s : Domain Prefix:[%s] from %s Refused: only host-name labels of letters, digits and \"-\", "
    "joined by \".\", may name the controller host. Keeping the current prefix.";
inline constexpr const char* kQRCodeError = "Activation QR Code Generation Error:[%s]";
// Uses %s rather than %w, so the cause goes in as plain text and not as an error argument.
inline constexpr const char* kRandomSource = "random source: %s";

// Deactivation.
inline constexpr const char* kDeactReqLabel = "%s [DeactReq] Serial:[%s]";
inline constexpr const char* kDeactivationReceived = "%s Deactivation Request Received";
inline constexpr const char* kDeactivationFailure = "%s Deactivation Failure. Error:[%s]";
inline constexpr const char* kInvalidMessageType = "invalid message type";
inline constexpr const char* kMissingDeactivationRequest = "deactivation request missing";
inline constexpr const char* kControllerError = "%s Controller Error:[%s]";
inline constexpr const char* kDeactivatingDevice = "%s Deactivating Device.";
inline constexpr const char* kDeleteAgentDataError = "Delete Agent data Error: %s";
inline constexpr const char* kLocalDeactivationComplete = "Local Deactivation Complete.";

// Certificates.
inline constexpr const char* kGettingCertificates = "%s Getting Certificates.";
inline constexpr const char* kCertificatesGetSuccessful = "%s Certificates Get Successful.";
// This and the other certificate prefixes are short and lower case so that they can be nested. For
// example, kGetCerts placed inside this one reads "get and store certs: get certs: " followed by
// the cause.
inline constexpr const char* kGetAndStoreCerts = "get and store certs: %w";
inline constexpr const char* kHandlingOnCertsFound = "handling onCertsFound: %w";
inline constexpr const char* kGetCerts = "get certs: %w";
inline constexpr const char* kStoreCerts = "store certs: %w";
inline constexpr const char* kGenerateCSR = "generate CSR: %w";
inline constexpr const char* kLoadCerts = "load certs: %w";

// Connect loop and audits.
inline constexpr const char* kConnectError = "%s Connect Error:[%s]";
inline constexpr const char* kFeatureAuditError = "%s Feature Audit Error:[%s]";
inline constexpr const char* kFeatures = "%s Features:[%s]";

// Cloud configuration.
inline constexpr const char* kUpdateEnterpriseNameError =
    "FeatureAudit: Failed to update enterprisename:[%s][%s]. Error:[%s]";
inline constexpr const char* kUpdateDeviceNameError =
    "FeatureAudit: Failed to update devicename:[%s]. Error:[%s]";
inline constexpr const char* kATokenUpdateErr = "aToken update err: %w";
inline constexpr const char* kATokenUpdated = "[%s] AToken Updated";

// Secure connection: policy monitor.
inline constexpr const char* kSecConnUnknown = "Unknown";
inline constexpr const char* kAmbiguousSecConnConfig =
    "Ambigious Secure Connection Config. Stopping ...";
inline constexpr const char* kPAGPreferenceRestart =
    "PAG-Preference:[{ID:%s Type:%s}] Updated. Restarting Secure Connection ...";
inline constexpr const char* kDiscoveryServerUpdated =
    "Secure Connection Discovery Server Updated.";
inline constexpr const char* kUnstabilityConfigUpdated =
    "Secure Connection Network Unstability Config Updated.";
// The minus sign of the lower bound is part of the text, so both bounds are passed as positive
// numbers: 30 and 30 print "-30 to 30", while passing -30 first would print "--30". The refused
// value comes before them and keeps its own sign.
inline constexpr const char* kHBFailureWindowRefused =
    "Secure Connection Config HBFailureWindowIntervalSec:[%d] Refused: not within -%d to %d "
    "seconds. Keeping the default.";
inline constexpr const char* kPAGPreferenceDisabledLabel = "PAGPreferenceDisabled";
inline constexpr const char* kNoChangeInPAGPreference = "%s No change in PAG preference.";
inline constexpr const char* kUpdatePAGPreferenceFailed = "%s Failed to update PAG preference : %s";
inline constexpr const char* kPreferredPAGSameAsCurrent =
    "%s Preferred PAG same as current allocated PAG.";
// The arguments after label and user are the old ID and type, then the new ID and type. Types are
// strings here, unlike in kReceivedPreference, which takes the type as a number.
inline constexpr const char* kPAGPreferenceUpdated =
    "[%s] User:[%s] PAGPreference Updated. [{ID:%s Type:%s}] -> [{ID:%s Type:%s}]";

// Secure connection: start, stop and tunnel events.
inline constexpr const char* kStartingSecConn = "Starting Secure Connection. Config:[%s]";
inline constexpr const char* kSecConnStartInitiated = "Secure Connection Start Initiated.";
inline constexpr const char* kSecConnStartError = "Secure Connection Start Error:[%s]";
inline constexpr const char* kTunnelLogStart = "Local Time:[%s] %s";
inline constexpr const char* kStoppingSecConn = "Stopping Secure Connection ...";
inline constexpr const char* kSecConnStopContextError = "Secure Connection Stop Context Error:[%s]";
inline constexpr const char* kSecConnStopError = "Secure Connection Stop Error:[%s]";
inline constexpr const char* kWaitingForLingeringRun =
    "Waiting for the previous Secure Connection to stop before starting.";

// Secure connection: gateway information and profile.
inline constexpr const char* kPAGInfoLabel = "%s [PAGInfo]";
// The brackets around the label are part of this text. A label that already carries brackets of
// its own would show both pairs.
inline constexpr const char* kTunnelNotAllowed = "[%s] Tunnel not allowed. Stopping ...";
inline constexpr const char* kGetPAGInfoFailed = "%s Failed to get PAGInfo. Error:[%s]";
inline constexpr const char* kGetPagInfo = "getPagInfo: %w";
inline constexpr const char* kLabelRecord = "%s : [%s]";
// The second %s stands outside the brackets because it names which discovery item failed to parse;
// the rejected value and the error follow in brackets.
inline constexpr const char* kParseDiscoveryFailed =
    "%s Failed to parse discovery %s:[%s] Error:[%s]";
inline constexpr const char* kSecConnProfileLabel = "%s [SecConnProfile]";
inline constexpr const char* kGetProfileFailed = "%s Failed to get Sec-Conn Profile. Error:[%s]";
inline constexpr const char* kGetSecConnProfile = "getSecConnProfile: %w";
// A plain value with no placeholders, not a message, so editing it changes more than the wording
// of a log line.
inline constexpr const char* kTunnelIntfSuffix = "tun0";
inline constexpr const char* kParseTunnelAddrFailed =
    "%s Failed to parse tunnel address:[%s]. Error:[%s]";
// The second bracket takes an integer, so the numeric part of the address is passed separately and
// not joined to the string.
inline constexpr const char* kParseHeartbeatFailed =
    "%s Failed to parse heartbeat address:[%s][%d]. Error:[%s]";
inline constexpr const char* kParseNetFailed = "%s Failed to parse [%s] net:[%s]. Error:[%s]";
inline constexpr const char* kParseDNSServerFailed =
    "%s Failed to parse dns server address:[%s]. Error:[%s]";
// The first bracket says which kind of domain was refused and the second holds the domain itself.
// Underscores are allowed here, which kDomainPrefixRefused does not permit. Keep the wording in
// step with the check that decides the refusal.
inline constexpr const char* kBadDomain =
    "%s Refused [%s] domain:[%s]: only host-name labels of letters, digits, \"-\" and \"_\", "
    "joined by \".\", may go into the resolver settings.";
inline constexpr const char* kNoHeartbeatAddress = "no heartbeat address";

// Secure connection: gateway list.
inline constexpr const char* kPAGListFetchFailure = "%s PAG List Fetch Failure:[%s]";
// %+v prints a whole value instead of a string or number. Like %w, it needs a formatter that
// supports it, as standard printf does not.
inline constexpr const char* kPAGList = "%s PAG List : %+v";
inline constexpr const char* kAutoPAGName = "Auto";

// UI event stream.
inline constexpr const char* kUIEventMarshalError = "UI Event Marshal Error:[%s]. Event:[%+v]";
inline constexpr const char* kUIEvent = "UI Event [%s]";
inline constexpr const char* kUIEventDeadlineError =
    "Failed to set UI event write deadline for client. Error:[%s]";
inline constexpr const char* kUIEventWriteError = "Failed to write UI event to client. Error:[%s]";
inline constexpr const char* kNewSubscription = "%s Received New Event Subscription. [%s]";

// Secure-connection toggle.
inline constexpr const char* kSecConnToggleLabel = "%s [SecConn-Toggle : %s]";
inline constexpr const char* kRequestReceived = "%s Request Received";
inline constexpr const char* kDeviceNotActivated = "%s Device Not Activated";
// Logged for more than a missing subscription: the toggle also uses it when there is no monitor,
// and the gateway requests use it when there is no gateway service either.
inline constexpr const char* kSecConnNotSubscribed = "%s SecConn is not subscribed.";
inline constexpr const char* kUserToggleDisabled = "%s User toggle disabled.";
// This and kSecConnDisabled go into the second slot of kSecConnToggleLabel and show the requested
// direction, not the state reached.
inline constexpr const char* kSecConnEnabled = "SecConn-Enabled";
inline constexpr const char* kSecConnDisabled = "SecConn-Disabled";

// Feedback.
inline constexpr const char* kFeedbackLabel = "%s [Feedback-Req]";
inline constexpr const char* kEmptyFeedback = "%s Empty Feedback";
inline constexpr const char* kFeedbackUnavailable = "%s Feedback upload is not available";
inline constexpr const char* kCreateDiagFileFailure = "%s Create Diagnostic Data File Failure:[%s]";
inline constexpr const char* kUploadFailure = "%s Upload Failure:[%s]";
inline constexpr const char* kFeedbackUploaded = "%s Feedback uploaded. TicketID:[%s]";

// Gateways without their service.
inline constexpr const char* kGetPAGListLabel = "%s [GetPAGList-Req]";
inline constexpr const char* kSetPAGPreferenceLabel = "%s [SetPAGPreference-Req]";
// The type is an integer, so the caller casts the enum before passing it. It is logged as
// received, before any check has accepted the preference.
inline constexpr const char* kReceivedPreference = "%s Received [{ID:%s Type:%d}]";

}  // namespace zeltagent::text
