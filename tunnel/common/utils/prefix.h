// Conversions between the host's interface address entries, IP addresses and prefixes.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pkg/netaddr/netaddr.h"

namespace tunnel::common::utils {

// The two kinds of address entry that an interface's address list holds: a network (address and
// mask) and a plain address. Bytes are in network order, 4 or 16 of them (IPv4 may come in its
// 16-byte IPv4-mapped form).
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
};
struct IPAddr {
  std::vector<uint8_t> IP;
  std::string Zone;
};
using NetAddr = std::variant<std::monostate, IPNet, IPAddr>;

// The prefix of an interface address entry: a network keeps its (unmasked) address with the
// mask's length (0 when the mask is not a run of ones followed by zeros; a length beyond the
// address's width gives an invalid prefix); a plain address gives its host prefix. IPv4-mapped
// addresses become IPv4 and zones are dropped. Anything else, or an address that is neither 4 nor
// 16 bytes, gives the zero Prefix.
netaddr::Prefix NetAddrtoNetipPrefix(const NetAddr& a);

// True when p contains q: they overlap and q is at least as long as p.
bool PrefixContainsPrefix(const netaddr::Prefix& p, const netaddr::Prefix& q);

// The host prefix of an address (/32 for IPv4, /128 for IPv6, IPv4-mapped included), zone
// dropped; the zero Prefix for an unset address.
netaddr::Prefix NetIPAddrToPrefix(const netaddr::Addr& a);

}  // namespace tunnel::common::utils
