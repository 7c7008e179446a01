// Host-name lookups for the split-routing lists.
//
// The lookups must never hold up the end of a session: the real resolver is the tunnel's
// cancellable lookup (tunnel/common/lookup), which gives up as soon as its context ends.
//
// Thread-safety: `LookupIPv4` may run on several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace tunnel::subnets {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IPv4 addresses of `name` (IPv4-mapped answers in their IPv4 form). Returns the context's
  // error promptly once `ctx` ends.
  virtual rt::Result<std::vector<netaddr::Addr>> LookupIPv4(const rt::Context& ctx,
                                                            const std::string& name) = 0;
};

struct SystemResolverOptions {
  // Name servers to ask instead of those of resolv.conf (tests).
  std::vector<netaddr::AddrPort> Servers;
  // How often a waiting lookup looks at its context.
  std::chrono::milliseconds CancelCheck{50};
};

std::unique_ptr<Resolver> NewSystemResolver(SystemResolverOptions opts = {});
// A process-wide resolver with the default options.
Resolver& SystemResolver();

}  // namespace tunnel::subnets
