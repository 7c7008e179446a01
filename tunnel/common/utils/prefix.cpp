#include "tunnel/common/utils/prefix.h"

namespace tunnel::common::utils {
namespace {

// The number of leading one bits, or 0 when the mask is not ones followed only by zeros (the
// rule of the interface list's own mask type, which takes masks of any byte length).
int MaskOnes(const std::vector<uint8_t>& mask) {
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    uint8_t b = mask[i];
    while (b & 0x80) {
      ++ones;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return 0;
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return 0;
    }
  }
  return ones;
}

netaddr::Addr AddrOf(const std::vector<uint8_t>& ip) {
  if (ip.size() != 4 && ip.size() != 16) return {};
  return netaddr::AddrFromSlice(ip).Unmap();
}

}  // namespace

netaddr::Prefix NetAddrtoNetipPrefix(const NetAddr& a) {
  if (const auto* net = std::get_if<IPNet>(&a)) {
    netaddr::Addr addr = AddrOf(net->IP);
    if (!addr.IsValid()) return {};
    return netaddr::PrefixFrom(addr, MaskOnes(net->Mask));
  }
  if (const auto* ip = std::get_if<IPAddr>(&a)) {
    netaddr::Addr addr = AddrOf(ip->IP);
    if (!addr.IsValid()) return {};
    return netaddr::HostPrefix(addr);
  }
  return {};
}

bool PrefixContainsPrefix(const netaddr::Prefix& p, const netaddr::Prefix& q) {
  return p.Overlaps(q) && q.Bits() >= p.Bits();
}

netaddr::Prefix NetIPAddrToPrefix(const netaddr::Addr& a) { return netaddr::HostPrefix(a); }

}  // namespace tunnel::common::utils
