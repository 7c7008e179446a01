/*
 * Renders discovery results as one-line text for output: the combined form nests both probes' own
 * texts and the IPv6 error, and the pointer overload gives "<nil>" instead of dereferencing an
 * absent result.
 */
#include "tunnel/discovery/info.h"

namespace tunnel::discovery {

std::string Info::String() const {
  return rt::Sprintf("PrivateAddrPort:[%s] PublicAddrPort:[%s] Interface:[%s] Gateway:[%s]",
                     PrivateAddrPort.String(), PublicAddrPort.String(), Interface.Name,
                     Gateway.String());
}

std::string CombinedInfo::String() const {
  return rt::Sprintf("InfoV4:[%s] InfoV6:[%s] v6DiscError:[%v]", InfoV4.String(), InfoV6.String(),
                     v6DiscError ? v6DiscError.text() : std::string("<nil>"));
}

std::string String(const CombinedInfo* c) { return c != nullptr ? c->String() : "<nil>"; }

}  // namespace tunnel::discovery
