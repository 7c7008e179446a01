// The handler's log and error texts.
#pragma once

namespace tunnel::texts {

// Run loop and lifecycle.
inline constexpr char kStartGatewayMonitor[] = "start gateway monitor: %w";
// The %w slot takes the error being wrapped, in the way the heartbeat client's rt::Errorf calls
// use it; texts with a bracketed %s carry values for a log line instead.
inline constexpr char kStopGatewayMonitor[] = "stop gateway monitor: %w";
inline constexpr char kStopReceived[] = "Tunnel stop received.";
// The padding spaces and line feeds belong to the text, so one log call with it spans several
// lines and a whole-string comparison has to include them.
inline constexpr char kStopped[] = " ----------- Tunnel Stopped. ----------- \n \n ";
inline constexpr char kAlreadyInEnterprise[] = "Already in Enterprise Network.";
inline constexpr char kSetupError[] = "Setup Error:[%s]";
inline constexpr char kGatewaysUpdate[] = "Best Router Gateways Update Event Received:[%s]";
inline constexpr char kStateUpdate[] = "State Update:[%s]";
// The refused interval fills the first slot and the limit the second. Both are %s, so swapped
// arguments would show only as a misleading line.
inline constexpr char kHBFailureWindowIntervalRefused[] =
    "HBFailureWindowInterval:[%s] refused: above [%s]. Using the default.";

// Setup steps.
inline constexpr char kDiscover[] = "discover: %w";
inline constexpr char kDefaultRouteCheckError[] = "IsDefaultRoutePresent check Error:[%s]";
inline constexpr char kDefaultRouteNotFound[] = "Default Route Not Found!";
inline constexpr char kDiscoveryInfo[] = "Discovery Info:[%s]";
inline constexpr char kGetPAGInfo[] = "get pag info: %w";
inline constexpr char kInitialPAGInfo[] = "Initial PAG Info:[%s] Enterprise:[%s]";
inline constexpr char kPAGCheckError[] = "PAG Check Error:[%s]";
// The second slot is %t and wants a boolean, printed as true or false.
inline constexpr char kReachability[] = "pagReachabilityInfo:[%s] directlyConnectedToPAG:[%t]";
inline constexpr char kNewKeyPair[] = "new key-pair: %w";
inline constexpr char kGetProfile[] = "get profile: %w";
inline constexpr char kTunnelProfile[] = "Tunnel Profile:[%s]";
inline constexpr char kDummyAndProfile[] = "sendDummyPacketsAndGetProfile: %w";
inline constexpr char kNoTunnel[] = "Tunnel should not be created.";
inline constexpr char kTunnel[] = "Tunnel should be created. Proceeding.";
inline constexpr char kCreateAndRun[] = "create and run session: %w";

// Session.
inline constexpr char kNewTun[] = "new tun interface: %w";
inline constexpr char kGenKeys[] = "generate tunnel keys: %w";
inline constexpr char kNewESP[] = "new ESP session: %w";
// The two endpoints come first, then the SPI. The text supplies the 0x because %x prints bare
// digits: 4096 reads SPI:[0x1000].
inline constexpr char kStartingESP[] = "Starting ESP Session. [%s]--[%s] SPI:[0x%x]";
inline constexpr char kESPStart[] = "esp session start: %w";
inline constexpr char kESPStarted[] = "ESP Session Started.";
inline constexpr char kCreateESP[] = "createAndStart esp session: %w";
inline constexpr char kNewSubnetManager[] = "new subnet manager: %w";
// One letter apart from the text above, so a log search for one does not find the other.
inline constexpr char kNewSubnetsManager[] = "new subnets manager: %w";
inline constexpr char kAddHBRoute[] = "add HB route: %w";
inline constexpr char kHBRouteAdd[] = "heartbeat route add: %w";
inline constexpr char kHBStart[] = "heartbeat session start: %w";
inline constexpr char kCreateHB[] = "createAndStart heartbeat session: %w";
inline constexpr char kHBStarted[] = "Heartbeat Session Started.";
inline constexpr char kSetDNS[] = "set dns config: %w";
// The subnet goes in before the wrapped error.
inline constexpr char kAddDNSSubnet[] = "add DNS Server subnet[%s]: %w";
inline constexpr char kUpdateDNS[] = "network update dns config: %w";
inline constexpr char kUnsetDNSError[] = "Unset DNS Config Error:[%s]";
inline constexpr char kUnstable[] = "Unstable Network! Marking network as stable after:[%s]";
inline constexpr char kESPWait[] = "esp session wait: %w";
// Wrapping the heartbeat client's time-out error gives "hb session wait: heartbeat timedout".
inline constexpr char kHBWait[] = "hb session wait: %w";

}  // namespace tunnel::texts
