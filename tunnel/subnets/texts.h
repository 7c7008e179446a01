// The subnet manager's log and error texts.
#pragma once

namespace tunnel::subnets::texts {

inline constexpr char kSetupRoutingEnv[] = "setup routing env: %w";
inline constexpr char kGetRoutes[] = "get routes: %w";
inline constexpr char kAddRoute[] = "network add route: %w";
inline constexpr char kDelRoute[] = "network del route: %w";
inline constexpr char kResetRoutingEnvError[] = "Reset Routing Env Error:[%s]";
inline constexpr char kResolvedDomains[] = "resolvedDomains:[%s]";
inline constexpr char kExclusionsToDelete[] = "exclusionSubnetsToDelete:%s";
inline constexpr char kInclusionsToDelete[] = "inclusionSubnetsToDelete:%s";
inline constexpr char kExclusionsToAdd[] = "exclusionSubnetsToAdd:%s";
inline constexpr char kInclusionsToAdd[] = "inclusionSubnetsToAdd:%s";
inline constexpr char kAddInclusionError[] = "Add Inclusion Subnet:[%s] Error:[%s]";
inline constexpr char kDelInclusionError[] = "Del Inclusion Subnet:[%s] Error:[%s]";
inline constexpr char kAddExclusionError[] = "Add Exclusion Subnet:[%s] Error:[%s]";
inline constexpr char kDelExclusionError[] = "Del Exclusion Subnet:[%s] Error:[%s]";
// A default route around the tunnel would take the host's default route's slot, or all traffic
// out of the tunnel: it is never added.
inline constexpr char kExclusionDefaultRefused[] =
    "Exclusion Subnet:[%s] Refused: the default route is not routed around the tunnel";
// With the full tunnel, which the host carries as the two halves 0.0.0.0/1 and 128.0.0.0/1, an
// exclusion of a whole half cannot be routed around it.
inline constexpr char kExclusionHalfRefused[] =
    "Exclusion Subnet:[%s] Refused: a half of the address space is not routed around the full "
    "tunnel";
// A name's address that must stay in the tunnel (name, address, what it falls inside, that
// prefix): whoever answers the lookup must not pull the tunnel's own traffic out of it.
inline constexpr char kExclusionAddressDropped[] =
    "Exclusion FQDN:[%s] Address:[%s] Dropped: inside %s [%s]";
inline constexpr char kInsidePinnedRoute[] = "pinned route";
inline constexpr char kInsideForcedInclusion[] = "forced inclusion";
inline constexpr char kInsideTunnelSubnet[] = "tunnel subnet";
inline constexpr char kInsideGatewayAddress[] = "gateway address";

}  // namespace tunnel::subnets::texts
