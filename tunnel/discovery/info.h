// What discovery learns about the device's way to the Internet: the value types that the tunnel
// handler, the gateway-information and profile getters, and the agent read.
//
// `Info` is the outcome of one probe; a failed probe's Info is empty. `CombinedInfo` holds the
// IPv4 probe (always successful when a CombinedInfo exists) and the IPv6 probe with its error.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"
#include "tunnel/network/gateway.h"

namespace tunnel::discovery {

// A host network interface as the interface enumeration describes it.
struct NetInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;  // IFF_* bits
};

struct Info {
  netaddr::AddrPort PrivateAddrPort;  // local end of the probe
  netaddr::AddrPort PublicAddrPort;   // as the discovery server saw it
  NetInterface Interface;             // the interface holding the private address
  network::Gateway Gateway;           // of the best route to the discovery server

  // "PrivateAddrPort:[%s] PublicAddrPort:[%s] Interface:[%s] Gateway:[%s]" (interface by name).
  std::string String() const;
};

struct CombinedInfo {
  Info InfoV4;
  Info InfoV6;            // empty when the IPv6 probe failed
  rt::Error v6DiscError;  // the IPv6 probe's error, empty on success

  // "InfoV4:[%s] InfoV6:[%s] v6DiscError:[%v]" (an empty error as "<nil>").
  std::string String() const;
};

// The text of a possibly absent CombinedInfo: "<nil>" when absent.
std::string String(const CombinedInfo* c);

}  // namespace tunnel::discovery
