/*
 * Turns the profile's structs into text and works out which addresses, interface and MTU the ESP
 * traffic uses. The choice rests on two predicates, useIPv6ForESP and useLocalESP, which are free
 * functions so that pagClient can ask them without a Profile. The Profile getters ask the same
 * predicates on each call and cache nothing, so the peer address, local address and interface
 * agree on the IP version as long as the fields do not change between calls.
 */
#include "tunnel/profile.h"

#include "tunnel/common/secret.h"

namespace tunnel {

namespace text {
constexpr const char* kMTUTooSmall = "mtu %d below the minimum %d of the tunnel address";
}  // namespace text

namespace {

// A list as its default text: elements separated by blanks, in brackets.
template <typename T>
std::string List(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ' ';
    // Must be if constexpr: std::string has no String(), so with a plain if the other branch would
    // not compile for it.
    if constexpr (std::is_same_v<T, std::string>) {
      s += v[i];
    } else {
      s += v[i].String();
    }
  }
  return s + "]";
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// Smallest MTUs an IP stack must be able to carry.
constexpr int64_t kMinMTUv4 = 576;
constexpr int64_t kMinMTUv6 = 1280;
// Room for the outer IP and UDP headers and the ESP overhead.
constexpr int64_t kESPOverhead = 100;

}  // namespace

// The key bytes are handed to Cleanse while private_ still exists; members are destroyed only
// after this body has run.
keyPair::~keyPair() { common::Cleanse(private_.data(), private_.size()); }

std::string TunnelInterfaceInfo::String() const {
  return rt::Sprintf("Name:[%s] Address:[%s] MTU:[%d]", Name, Address.String(), MTU);
}

std::string SeedData::String() const {
  return rt::Sprintf("ID:[%s] SPIBase:[%d] SPIBufferSize:[%d] IDInEndpoint:[%d]", ID, SPIBase,
                     SPIBufferSize, IDInEndpoint);
}

// discoveryInfo is left out, so this text, and that of the Profile around it, does not show the
// device addresses that decide the ESP path.
std::string LocalInfo::String() const {
  return rt::Sprintf("DeviceUID:[%s] TunnelIntfInfo:[%s]", DeviceUID, TunnelIntfInfo.String());
}

std::string SeedInfo::String() const {
  return rt::Sprintf("LocalSeed:[%s] PeerSeed:[%s] Algo:[%s]", LocalSeed.String(),
                     PeerSeed.String(), esp::String(EncryptionAlgorithm));
}

std::string ProtocolAddrPort::String() const {
  return rt::Sprintf("PrivateAddrPort:[%s] PublicAddrPort:[%s]", PrivateAddrPort.String(),
                     PublicAddrPort.String());
}

std::string PAGInfo::String() const {
  return rt::Sprintf(
      "DeviceUID:[%s] DisplayName:[%s] IPv4AddrPort:[%s] IPv6AddrPort:[%s] HBAddrPort:[%s] "
      "TryMeURL:[%s]",
      DeviceUID, DisplayName, IPv4AddrPort.String(), IPv6AddrPort.String(), HBAddrPort.String(),
      TryMeURL);
}

std::string InitialPAGInfo::String() const {
  return rt::Sprintf("PAGInfo:[%s] RUPagURL:[%s]", PAGInfo.String(), RUPagURL);
}

std::string RoutesInfo::String() const {
  // The lists stand without brackets in the format because List adds its own; an empty one prints
  // as "[]".
  return rt::Sprintf(
      "EnableFullTunnel:[%s] InclusionSubnets:%s ForcedInclusionSubnets:%s ExclusionSubnets:%s "
      "InclusionFQDNs:%s ExclusionFQDNs:%s AllowLocalRouteConflict:[%s]",
      Bool(EnableFullTunnel), List(InclusionSubnets), List(ForcedInclusionSubnets),
      List(ExclusionSubnets), List(InclusionFQDNs), List(ExclusionFQDNs),
      Bool(AllowLocalRouteConflict));
}

std::string DNSInfo::String() const {
  return rt::Sprintf("DNSServers:%s RouteAllDomains:[%s] MatchDomains:%s SearchDomains:%s",
                     List(DNSServers), Bool(RouteAllDomains), List(MatchDomains),
                     List(SearchDomains));
}

std::string RoutingInfo::String() const {
  return rt::Sprintf("RoutesInfo:[%s] DNSInfo:[%s]", RoutesInfo.String(), DNSInfo.String());
}

std::string Profile::String() const {
  return rt::Sprintf("LocalInfo:[%s] SeedInfo:[%s] PAGInfo:[%s] RoutingInfo:[%s] CreateTunnel:[%s]",
                     LocalInfo.String(), SeedInfo.String(), PAGInfo.String(), RoutingInfo.String(),
                     Bool(CreateTunnel));
}

bool useIPv6ForESP(const discovery::CombinedInfo& disc, const PAGInfo& pag) {
  return disc.InfoV6.PublicAddrPort.Addr().IsValid() &&
         pag.IPv6AddrPort.PublicAddrPort.Addr().IsValid();
}

bool useLocalESP(const discovery::CombinedInfo& disc, const PAGInfo& pag) {
  return disc.InfoV4.PublicAddrPort.Addr() == pag.IPv4AddrPort.PublicAddrPort.Addr();
}

bool Profile::useIPv6ForESP() const {
  // The qualifier is needed: the member's name hides the free function inside the class.
  return tunnel::useIPv6ForESP(LocalInfo.discoveryInfo, PAGInfo);
}

bool Profile::useLocalESP() const { return tunnel::useLocalESP(LocalInfo.discoveryInfo, PAGInfo); }

netaddr::AddrPort Profile::getPeerESPAddrPort() const {
  // IPv6 is asked first and wins even when both sides also share a public IPv4 address; the
  // private address is used only when IPv6 is out.
  if (useIPv6ForESP()) return PAGInfo.IPv6AddrPort.PublicAddrPort;
  if (useLocalESP()) return PAGInfo.IPv4AddrPort.PrivateAddrPort;
  return PAGInfo.IPv4AddrPort.PublicAddrPort;
}

netaddr::AddrPort Profile::getLocalESPAddrPort() const {
  const auto& d = LocalInfo.discoveryInfo;
  return useIPv6ForESP() ? d.InfoV6.PrivateAddrPort : d.InfoV4.PrivateAddrPort;
}

const discovery::NetInterface& Profile::getESPInterface() const {
  const auto& d = LocalInfo.discoveryInfo;
  return useIPv6ForESP() ? d.InfoV6.Interface : d.InfoV4.Interface;
}

// An interface MTU of 1500 leaves 1400 after the overhead. A configured 1300 is then kept, 1600 is
// cut to 1400, and 0 or less means 1400. The floor follows the tunnel address's IP version, not
// that of the ESP path: an interface MTU of 1300 leaves 1200, which is enough for an IPv4 tunnel
// address but an error for an IPv6 one.
rt::Result<int64_t> Profile::getMTU() const {
  int64_t m = static_cast<int64_t>(getESPInterface().MTU) - kESPOverhead;
  int64_t given = LocalInfo.TunnelIntfInfo.MTU;
  int64_t mtu = given > 0 ? std::min(given, m) : m;
  int64_t floor = LocalInfo.TunnelIntfInfo.Address.Addr().Is6() ? kMinMTUv6 : kMinMTUv4;
  if (mtu < floor) return rt::Errorf(text::kMTUTooSmall, mtu, floor);
  return mtu;
}

}  // namespace tunnel
