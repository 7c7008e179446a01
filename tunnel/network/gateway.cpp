/*
 * Turns the host's best route to an address into a `Gateway`, copying the next hop unchanged and
 * naming the interface by its index.
 */
#include "tunnel/network/gateway.h"

#include "tunnel/network/host.h"

namespace tunnel::network {

std::string Gateway::String() const {
  return rt::Sprintf("Addr:[%s] Interface:[%s]", Addr, Interface.String());
}

rt::Result<Gateway> getPlatformGateway(Host& host, const netaddr::Addr& dst) {
  auto r = host.BestRoute(dst);
  if (!r) return rt::Errorf("get best route: %w", r.error());
  return Gateway{r->next_hop, Interface::FromIndex(r->if_index)};
}

}  // namespace tunnel::network
