// The tunnel's states and the event that reports each state change to the handler's user.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/timer.h"

namespace tunnel {

enum class State : int64_t {
  Initialised = 0,
  DiscoveryInProgress = 1,
  FetchingPAGInfo = 2,
  CheckingPAGReachability = 3,
  AlreadyInEnterpriseNetwork = 4,
  FetchingConnectionProfile = 5,
  TunnelInterfaceCreationInitiated = 6,
  TunnelSessionCreationInitiated = 7,
  TunnelHBSessionInitiated = 8,
  TunnelActive = 9,
  Failed = 10,
};

// The state's name; "unknown state" for any other value.
std::string String(State s);

struct NetworkStabilityInfo {
  bool Offline = false;
  bool Unstable = false;
};

struct LocalWANDetails {
  netaddr::AddrPort PrivateAddrPort;  // unset when unknown
  netaddr::AddrPort PublicAddrPort;
  std::string InterfaceName;
};

struct PAGDetails {
  std::string DeviceUID;
  std::string DisplayName;
  netaddr::AddrPort ESPAddressPort;
  std::string TryMeURL;
};

struct SessionDetails {
  netaddr::Addr TunnelIP;  // unset until known
  bool FullTunnelEnabled = false;
  rt::SysTime TunnelUpTime{};  // the epoch until the tunnel is up
};

struct Event {
  tunnel::State State = tunnel::State::Initialised;
  tunnel::NetworkStabilityInfo NetworkStabilityInfo;
  tunnel::LocalWANDetails LocalWANDetails;
  tunnel::PAGDetails PAGDetails;
  tunnel::SessionDetails SessionDetails;
};

}  // namespace tunnel
