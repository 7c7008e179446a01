// Conversions between AddrPort and the kernel's socket addresses.
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "pkg/netaddr/netaddr.h"

namespace netaddr {
namespace {

// The scope id of a zone: the interface of that name first (as Go's net does), else the zone
// read as a decimal number.
rt::Result<uint32_t> ScopeID(const std::string& zone) {
  // An empty zone is scope id 0, and ZoneOf turns 0 back into an empty zone.
  if (zone.empty()) return 0u;
  // if_nametoindex returns 0 when there is no such interface, so 0 here means "try the number",
  // not an index.
  if (unsigned idx = if_nametoindex(zone.c_str()); idx != 0) return idx;
  uint64_t n = 0;
  // UINT32_MAX, 4294967295, has ten digits. With that cap n stays at or below 9999999999, so the
  // uint64_t sum cannot wrap; "4294967296" passes this test and is refused by the range check
  // after the loop.
  bool digits = zone.size() <= 10;
  for (char c : zone) {
    if (c < '0' || c > '9') digits = false;
    if (!digits) break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (digits && n <= UINT32_MAX) return static_cast<uint32_t>(n);
  return rt::Errorf("unknown IPv6 zone \"%s\"", zone);
}

// The reverse of ScopeID: an index with no interface becomes its decimal text, such as "7", which
// ScopeID can parse again.
std::string ZoneOf(uint32_t scope) {
  if (scope == 0) return "";
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

}  // namespace

// Returns the length of the family's own structure, not of the whole storage. On failure *out is
// left all zero, because the zone is resolved before the first IPv6 field is written.
rt::Result<socklen_t> AddrPort::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof(*out));
  if (addr_.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    sin->sin_addr = addr_.ToInAddr();
    return static_cast<socklen_t>(sizeof(sockaddr_in));
  }
  if (addr_.Is6()) {
    auto scope = ScopeID(addr_.Zone());
    if (!scope) return scope.error();
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port_);
    sin6->sin6_addr = addr_.ToIn6Addr();
    sin6->sin6_scope_id = *scope;
    return static_cast<socklen_t>(sizeof(sockaddr_in6));
  }
  return rt::Error::Make("socket address of an invalid AddrPort");
}

// The family is looked at first and then decides how many bytes len must cover, so each memcpy
// below stays within the stated length. A longer buffer is accepted and its tail ignored.
rt::Result<AddrPort> AddrPortFromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return rt::Error::Make("socket address too short");
  }
  if (sa->sa_family == AF_INET) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) {
      return rt::Error::Make("socket address too short for AF_INET");
    }
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof(sin));  // the caller's buffer may be unaligned
    return AddrPort(AddrFromInAddr(sin.sin_addr), ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      return rt::Error::Make("socket address too short for AF_INET6");
    }
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof(sin6));
    return AddrPort(AddrFromIn6Addr(sin6.sin6_addr).WithZone(ZoneOf(sin6.sin6_scope_id)),
                    ntohs(sin6.sin6_port));
  }
  return rt::Errorf("unsupported address family %d", static_cast<int>(sa->sa_family));
}

// sockaddr_storage is large enough for either family, so the length checks pass and the family
// alone decides the result.
rt::Result<AddrPort> AddrPortFromSockaddr(const sockaddr_storage& ss) {
  return AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof(ss));
}

}  // namespace netaddr
