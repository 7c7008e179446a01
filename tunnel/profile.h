// The connection profile and its records: what the agent's profile getter fills, what the
// handler completes (the discovery result and the key pair), and the rules that pick the ESP
// addresses and the adapter MTU from it.
//
// The text forms (for the tunnel log) leave out key material: a seed prints without its public
// key, hash, times and status, a profile without its discovery result and key pair.
//
// Thread-safety: plain values. While a session runs, the key rotation is the only writer of
// `SeedInfo.PeerSeed`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"
#include "pkg/rt/timer.h"
#include "tunnel/common/secret.h"
#include "tunnel/discovery/info.h"
#include "tunnel/esp/coder.h"
#include "tunnel/proto/hb.h"

namespace tunnel {

struct TunnelInterfaceInfo {
  std::string Name;         // the adapter's name
  netaddr::Prefix Address;  // the adapter's address and prefix length
  int64_t MTU = 0;          // 0 or less: none given

  // "Name:[%s] Address:[%s] MTU:[%d]"
  std::string String() const;
};

struct SeedData {
  std::string ID;              // the heartbeat carries it
  std::string PublicSeedHex;   // X25519 public key, lower-case hexadecimal
  common::SecretBytes Hash;    // the side's key-derivation key, raw bytes
  uint32_t SPIBase = 0;        // SPI block number; 1 is the first block
  uint32_t SPIBufferSize = 0;  // SPI block size
  uint32_t IDInEndpoint = 0;   // the seed's number at its endpoint
  rt::SysTime CreationTime{};  // the epoch when unset
  rt::SysTime ActivationTime{};
  rt::SysTime ExpiryTime{};
  proto::SeedStatus Status = proto::SeedStatus::SEEDSTATUS_INVALID;

  // "ID:[%s] SPIBase:[%d] SPIBufferSize:[%d] IDInEndpoint:[%d]"
  std::string String() const;
};

// The device's X25519 key pair. The private key is wiped when the pair goes away.
struct keyPair {
  std::array<uint8_t, 32> private_{};  // "private" is a keyword
  std::array<uint8_t, 32> public_{};

  keyPair() = default;
  keyPair(const keyPair&) = default;
  keyPair& operator=(const keyPair&) = default;
  ~keyPair();
};

// Derived session keys; the keys are wiped when they go away.
struct keys {
  common::SecretBytes inKey;     // 32 bytes
  std::vector<uint8_t> inSalt;   // 4 bytes
  common::SecretBytes outKey;    // 32 bytes
  std::vector<uint8_t> outSalt;  // 4 bytes
};

struct LocalInfo {
  std::string DeviceUID;
  TunnelInterfaceInfo TunnelIntfInfo;
  discovery::CombinedInfo discoveryInfo;  // filled by the handler after the getter returns

  // "DeviceUID:[%s] TunnelIntfInfo:[%s]"
  std::string String() const;
};

struct SeedInfo {
  tunnel::keyPair keyPair;  // filled by the handler after the getter returns
  SeedData LocalSeed;
  SeedData PeerSeed;
  esp::EncryptionAlgorithm EncryptionAlgorithm = esp::EncryptionAlgorithm::AEAD_AES_GCM256;

  // "LocalSeed:[%s] PeerSeed:[%s] Algo:[%s]"
  std::string String() const;
};

struct ProtocolAddrPort {
  netaddr::AddrPort PrivateAddrPort;
  netaddr::AddrPort PublicAddrPort;

  // "PrivateAddrPort:[%s] PublicAddrPort:[%s]"
  std::string String() const;
};

// The Access Gateway.
struct PAGInfo {
  std::string DeviceUID;
  std::string DisplayName;
  ProtocolAddrPort IPv4AddrPort;
  ProtocolAddrPort IPv6AddrPort;
  netaddr::AddrPort HBAddrPort;  // the heartbeat's address inside the tunnel
  std::string TryMeURL;

  // "DeviceUID:[%s] DisplayName:[%s] IPv4AddrPort:[%s] IPv6AddrPort:[%s] HBAddrPort:[%s]
  // TryMeURL:[%s]"
  std::string String() const;
};

struct InitialPAGInfo {
  tunnel::PAGInfo PAGInfo;
  std::string RUPagURL;  // the reachability check's address

  // "PAGInfo:[%s] RUPagURL:[%s]"
  std::string String() const;
};

struct RoutesInfo {
  bool EnableFullTunnel = false;
  std::vector<netaddr::Prefix> InclusionSubnets;
  std::vector<netaddr::Prefix> ForcedInclusionSubnets;
  std::vector<netaddr::Prefix> ExclusionSubnets;
  std::vector<std::string> InclusionFQDNs;
  std::vector<std::string> ExclusionFQDNs;
  bool AllowLocalRouteConflict = false;

  std::string String() const;
};

struct DNSInfo {
  std::vector<netaddr::Addr> DNSServers;
  bool RouteAllDomains = false;
  std::vector<std::string> MatchDomains;
  std::vector<std::string> SearchDomains;

  // "DNSServers:%v RouteAllDomains:[%t] MatchDomains:%v SearchDomains:%v"
  std::string String() const;
};

struct RoutingInfo {
  tunnel::RoutesInfo RoutesInfo;
  tunnel::DNSInfo DNSInfo;

  // "RoutesInfo:[%s] DNSInfo:[%s]"
  std::string String() const;
};

struct Profile {
  tunnel::LocalInfo LocalInfo;
  tunnel::SeedInfo SeedInfo;
  tunnel::PAGInfo PAGInfo;
  tunnel::RoutingInfo RoutingInfo;
  bool CreateTunnel = false;  // false: already inside the enterprise network

  // "LocalInfo:[%s] SeedInfo:[%s] PAGInfo:[%s] RoutingInfo:[%s] CreateTunnel:[%t]"
  std::string String() const;

  // The rules below applied to this profile's discovery result and gateway.
  bool useIPv6ForESP() const;
  bool useLocalESP() const;
  // The gateway's ESP address: its IPv6 public one when IPv6 is used, else its IPv4 private
  // one when device and gateway share a public IPv4 address, else its IPv4 public one.
  netaddr::AddrPort getPeerESPAddrPort() const;
  // The device's ESP address: the private address of the IPv6 or IPv4 probe.
  netaddr::AddrPort getLocalESPAddrPort() const;
  // The interface of the probe whose address ESP uses.
  const discovery::NetInterface& getESPInterface() const;
  // The adapter MTU: the ESP interface's MTU less 100, or the profile's MTU when that is given
  // and smaller. An MTU below what the tunnel's address family needs (576 for IPv4, 1280 for
  // IPv6) is refused with an error rather than handed to the adapter.
  rt::Result<int64_t> getMTU() const;
};

// IPv6 carries ESP when both the device's IPv6 probe and the gateway have an IPv6 public address.
bool useIPv6ForESP(const discovery::CombinedInfo& disc, const PAGInfo& pag);
// The device and the gateway share a public IPv4 address (ports not compared).
bool useLocalESP(const discovery::CombinedInfo& disc, const PAGInfo& pag);

}  // namespace tunnel
