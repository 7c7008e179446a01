// The network layer's log texts.
#pragma once

namespace tunnel::network::texts {

// A route whose slot the host already fills: it stays its owner's and is not the session's.
inline constexpr char kRouteAlreadyPresent[] = "Route Already Present:[%s]";

}  // namespace tunnel::network::texts
