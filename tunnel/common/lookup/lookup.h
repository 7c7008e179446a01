// Host-name lookups that end with their context.
//
// The system's getaddrinfo cannot be cancelled: a stop would have to wait for it or leave a thread
// behind. These lookups speak DNS themselves through c-ares (the host's resolv.conf and hosts file,
// as the system resolver reads them) on the calling thread and give up as soon as the context
// ends.
//
// Thread-safety: any number of lookups may run at once, each on its own thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/rt/context.h"
#include "pkg/rt/error.h"

namespace tunnel::common::lookup {

struct Options {
  // Name servers to ask instead of those of resolv.conf (tests).
  std::vector<netaddr::AddrPort> Servers;
  // How often a waiting lookup looks at its context.
  std::chrono::milliseconds CancelCheck{50};
};

// The addresses of `name` of `family` (AF_INET or AF_INET6), IPv4-mapped answers in their IPv4
// form, each once. A name that has none fails with "lookup <name>: no such host"; once `ctx` ends
// the lookup returns the context's error promptly.
rt::Result<std::vector<netaddr::Addr>> Host(const rt::Context& ctx, const std::string& name,
                                            int family, const Options& opts = {});

}  // namespace tunnel::common::lookup
