/*
 * Answers IPv4 lookups by passing each one to the tunnel's cancellable lookup, with options fixed
 * when the resolver is built.
 */
#include "tunnel/subnets/resolver.h"

#include <netdb.h>

#include "tunnel/common/lookup/lookup.h"

namespace tunnel::subnets {
namespace {

class SystemLookup final : public Resolver {
 public:
  explicit SystemLookup(SystemResolverOptions opts) {
    opts_.Servers = std::move(opts.Servers);
    opts_.CancelCheck = opts.CancelCheck;
  }

  rt::Result<std::vector<netaddr::Addr>> LookupIPv4(const rt::Context& ctx,
                                                    const std::string& name) override {
    return common::lookup::Host(ctx, name, AF_INET, opts_);
  }

 private:
  common::lookup::Options opts_;
};

}  // namespace

std::unique_ptr<Resolver> NewSystemResolver(SystemResolverOptions opts) {
  return std::make_unique<SystemLookup>(std::move(opts));
}

Resolver& SystemResolver() {
  // Built on the first call, which C++ makes thread-safe for a local static; callers share the
  // object and do not own it.
  static SystemLookup r{SystemResolverOptions{}};
  return r;
}

}  // namespace tunnel::subnets
