/*
 * Builds the one-line log texts of the REST records. The larger records are put together from the
 * texts of the smaller ones: DiscoveryInfo calls DiscoveryDetails, which calls IPPort, so a change
 * to an inner format shows in the outer lines too.
 */
#include "cloudintf/orvanta-agent-controller/rest.h"

#include <fmt/format.h>

namespace orvantaagentcontroller {

std::string ToString(const SysmonVersion& v) { return fmt::format("{}.{}", v.Major, v.Minor); }

std::string ToString(const IPPort& v) { return fmt::format("IP: {} Port: {}", v.IP, v.Port); }

std::string ToString(const DiscoveryDetails& v) {
  return fmt::format("External: {} WAN: {} Interface: {} SSID: {}", ToString(v.ExternalIPPort),
                     ToString(v.WanIPPort), v.InterfaceName, v.SSID);
}

std::string ToString(const DiscoveryInfo& v) {
  return fmt::format("V4: {} V6: {}", ToString(v.V4DiscoveryInfo), ToString(v.V6DiscoveryInfo));
}

std::string ToString(const Seed& v) {
  // Times print as raw numbers and byte strings as sizes, so a 32-byte seed reads "Seed:32".
  return fmt::format(
      "ID:{} Seed:{} Creation:{} Activation:{} Expiry:{} Hash:{} Status:{} SPIDBase:{} IDinEP:{} "
      "SPIDDelta:{}",
      v.ID, v.Seed.size(), v.CreationTime, v.ActivationTime, v.ExpiryTime, v.Hash.size(), v.Status,
      v.SPIDBase, v.IDinEP, v.SPIDDelta);
}

std::string ToString(const User& v) {
  return fmt::format("Username: {} Email: {}", v.Username, v.EMail);
}

std::string ToString(const PAG& v) { return fmt::format("ID: {} Type: {}", v.ID, v.Type); }

}  // namespace orvantaagentcontroller
