// The gateway through which the host reaches an address: a value that discovery keeps for each
// path, and the lookup that finds it.
//
// Thread-safety: `Gateway` is a value; `getPlatformGateway` holds no state and may run on any
// thread.
#pragma once

#include <string>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/error.h"
#include "tunnel/network/interface.h"

namespace tunnel::network {

class Host;

struct Gateway {
  // The unspecified address when the destination is on the link itself.
  netaddr::Addr Addr;
  network::Interface Interface;

  // "Addr:[%s] Interface:[%s]"
  std::string String() const;
};

// The gateway of the host's best route to `dst`. Error "get best route: %w".
rt::Result<Gateway> getPlatformGateway(Host& host, const netaddr::Addr& dst);

}  // namespace tunnel::network
