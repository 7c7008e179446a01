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

}  // namespace tunnel::subnets::texts
