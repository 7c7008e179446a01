// The DHCP lease end of one of the host's addresses, read from the lease files that the DHCP
// clients leave behind: dhclient's (/var/lib/dhcp, /var/lib/dhclient, and NetworkManager's
// dhclient backend in /var/lib/NetworkManager) and NetworkManager's internal client
// (/var/lib/NetworkManager/internal-*.lease, whose end is the file's time plus LIFETIME).
// The look-up never fails: any problem, or an address no lease names, gives "".
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/winutils/wrapper/platform.h"

namespace dhcp {

// The lease end of `ip` (IPv4 text; an IPv4-mapped IPv6 text counts as its IPv4 address) as UTC
// "YYYY-MM-DD HH:MM:SS", or "". When several leases name the address, the latest end wins. The
// second text is accepted and not used.
std::string getPlatformDhcpLeaseExpiry(std::string_view ip, std::string_view unused);
std::string getPlatformDhcpLeaseExpiry(wrapper::Platform& platform, std::string_view ip,
                                       std::string_view unused);

}  // namespace dhcp
