/*
 * Translates the IP version selector to text and socket address families, classifies addresses by
 * version, and answers questions about an interface through its platform identity. Address queries
 * resolve the index first, confirm that the host knows that link, then normalise and filter the
 * addresses the host lists.
 */
#include "tunnel/network/interface.h"

#include <sys/socket.h>

#include "tunnel/network/host.h"

namespace tunnel::network {

std::string String(IPVersion v) {
  switch (v) {
    case IPVersion::kUnspecified:
      return "unspecified";
    case IPVersion::kIPv4:
      return "IPv4";
    case IPVersion::kIPv6:
      return "IPv6";
  }
  return "unknown";
}

int AddressFamily(IPVersion v) {
  switch (v) {
    case IPVersion::kUnspecified:
      return AF_UNSPEC;
    case IPVersion::kIPv4:
      return AF_INET;
    case IPVersion::kIPv6:
      return AF_INET6;
  }
  return -1;
}

IPVersion VersionOf(const netaddr::Addr& a) {
  return a.Unmap().Is4() ? IPVersion::kIPv4 : IPVersion::kIPv6;
}

std::string LinuxInterface::String() const { return rt::Sprintf("LUID:[%d]", index_); }

Interface Interface::FromIndex(int index) {
  return Interface(std::make_shared<const LinuxInterface>(index));
}

// IsEqual compares these values, so two interfaces without a platform identity are equal to each
// other.
uint64_t Interface::GetID() const {
  return PlatformInterface ? PlatformInterface->getInterfaceID() : 0;
}

rt::Result<int> Interface::Index() const {
  if (!PlatformInterface) return rt::NewError("no platform interface");
  return PlatformInterface->getIndex();
}

std::string Interface::String() const {
  if (!PlatformInterface) return "PlatformInterface:[<nil>]";
  return rt::Sprintf("PlatformInterface:[[%s]]", PlatformInterface->String());
}

rt::Result<std::vector<netaddr::Prefix>> Interface::GetAddrs(Host& host, IPVersion v) const {
  auto index = Index();
  if (!index) return rt::Errorf("get index: %w", index.error());
  if (auto link = host.LinkByIndex(*index); !link) {
    return rt::Errorf("get interface by index: %w", link.error());
  }
  auto addrs = host.Addrs(*index);
  if (!addrs) return rt::Errorf("interface addrs: %w", addrs.error());
  std::vector<netaddr::Prefix> out;
  for (const HostAddr& a : *addrs) {
    netaddr::Addr ip = a.prefix.Addr().Unmap();
    int bits = a.prefix.Bits();
    if (a.prefix.Addr().Is4In6() && bits >= 96) bits -= 96;
    netaddr::Prefix p = netaddr::PrefixFrom(ip, bits);
    const bool v4 = ip.Is4();
    if (v == IPVersion::kUnspecified || (v == IPVersion::kIPv4 && v4) ||
        (v == IPVersion::kIPv6 && !v4 && p.IsValid())) {
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace tunnel::network
