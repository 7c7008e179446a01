#include "tunnel/network/dns.h"

#include <algorithm>

namespace tunnel::network {

std::vector<std::string> DNSDomainList(const DNSConfig& cfg) {
  std::vector<std::string> out = cfg.SearchDomains;
  if (cfg.RouteAllDomains) {
    out.push_back(".");
    return out;
  }
  for (const std::string& d : cfg.MatchDomains) {
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

std::vector<std::string> DNSServerList(const DNSConfig& cfg) {
  std::vector<std::string> out;
  for (const netaddr::Addr& a : cfg.Servers) {
    const netaddr::Addr v4 = a.Unmap();
    if (v4.Is4()) out.push_back(v4.String());
  }
  return out;
}

std::unique_ptr<platformDNSHandler> NewPlatformDNSHandler(ResolvConfOptions opts) {
  if (auto resolved = NewResolvedDNSHandler()) return std::move(*resolved);
  return NewResolvConfDNSHandler(std::move(opts));
}

}  // namespace tunnel::network
