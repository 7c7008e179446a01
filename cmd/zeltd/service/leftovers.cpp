// What an earlier run's tunnel left on the host, taken back at start.

#include "cmd/zeltd/service/internal.h"
#include "cmd/zeltd/service/texts.h"
#include "pkg/log/log.h"

namespace service::internal {

std::unique_ptr<tunnel::network::RoutesClaim> removeTunnelLeftovers(
    tunnel::network::Host& host, const tunnel::network::ResolvConfOptions& resolvConf,
    const std::string& claimDir) {
  auto claim = tunnel::network::ClaimNamespaceRoutes(claimDir);
  if (!claim) {
    logging::Infof(text::kLeftoverRoutesKept, claim.error());
  } else {
    // A stale route around the tunnel points at whatever gateway the earlier run's network had.
    auto routes = tunnel::network::RemoveAgentRoutes(host);
    if (!routes) {
      logging::Errorf(text::kLeftoverRoutesError, routes.error());
    } else {
      for (const auto& r : *routes) logging::Infof(text::kLeftoverRouteRemoved, r.String());
    }
  }
  auto restored = tunnel::network::RestoreResolvConf(resolvConf);
  if (!restored) {
    logging::Errorf(text::kLeftoverResolvConfError, restored.error());
  } else if (*restored) {
    logging::Infof(text::kLeftoverResolvConfRestored, resolvConf.path);
  }
  return claim ? std::move(*claim) : nullptr;
}

}  // namespace service::internal
