#include "tunnel/esp/offload/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tunnel/esp/offload/checksum.h"

namespace tunnel::esp::offload {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
// A merged packet takes at most this many segments: the kernel's own GRO limit.
constexpr uint32_t kMaxSegs = 64;
constexpr size_t kMaxMerged = 65535;
// How many of the newest outputs a packet's flow is looked for in; an older group of the flow
// is simply not extended, which keeps order.
constexpr size_t kFlowWindow = 16;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

void IPv4HeaderChecksum(uint8_t* ip, size_t ihl) {
  Put16(ip + 10, 0);
  Put16(ip + 10, static_cast<uint16_t>(~Fold(Sum({ip, ihl}))));
}

// Where the transport header lies and how long the headers are, checked against the packet.
struct Layout {
  bool v6 = false;
  size_t l4 = 0;    // transport header offset
  size_t hdrs = 0;  // IP and transport headers
  uint8_t proto = 0;
};

rt::Error Bad(const char* what) { return rt::Errorf("bad gso packet: %s", what); }

rt::Result<Layout> Inspect(const VnetHdr& h, std::span<const uint8_t> pkt) {
  Layout l;
  if (pkt.empty()) return Bad("empty");
  const int ver = pkt[0] >> 4;
  size_t ipHdr = 0;
  if (ver == 4) {
    if (pkt.size() < 20) return Bad("short IPv4 header");
    ipHdr = size_t{pkt[0] & 0x0fu} * 4;
    if (ipHdr < 20 || ipHdr > pkt.size()) return Bad("IPv4 header length");
    l.proto = pkt[9];
  } else if (ver == 6) {
    if (pkt.size() < 40) return Bad("short IPv6 header");
    ipHdr = 40;
    l.proto = pkt[6];
    l.v6 = true;
  } else {
    return Bad("not IP");
  }
  const uint8_t type = h.gsoType & ~kGsoECN;
  const bool csum = (h.flags & kFlagNeedsCsum) != 0;
  if (type == kGsoNone) {
    if (csum && (h.csumStart < ipHdr || size_t{h.csumStart} + h.csumOffset + 2 > pkt.size())) {
      return Bad("checksum offset");
    }
    l.hdrs = pkt.size();
    return l;
  }
  // Extension headers of IPv6 are left to csum_start, which the kernel sets to the transport
  // header; IPv4 options are covered by the header length.
  l.l4 = csum ? h.csumStart : ipHdr;
  if (l.l4 < ipHdr || (!l.v6 && l.l4 != ipHdr)) return Bad("transport offset");
  if (type == kGsoTCPv4 || type == kGsoTCPv6) {
    if ((type == kGsoTCPv4) == l.v6) return Bad("gso type does not match the IP version");
    if (!l.v6 && l.proto != kProtoTCP) return Bad("not TCP");
    if (csum && h.csumOffset != 16) return Bad("TCP checksum offset");
    if (l.l4 + 20 > pkt.size()) return Bad("short TCP header");
    const size_t th = static_cast<size_t>(pkt[l.l4 + 12] >> 4) * 4;
    if (th < 20 || l.l4 + th > pkt.size()) return Bad("TCP header length");
    l.hdrs = l.l4 + th;
    l.proto = kProtoTCP;
  } else if (type == kGsoUDPL4) {
    if (!l.v6 && l.proto != kProtoUDP) return Bad("not UDP");
    if (csum && h.csumOffset != 6) return Bad("UDP checksum offset");
    if (l.l4 + 8 > pkt.size()) return Bad("short UDP header");
    l.hdrs = l.l4 + 8;
    l.proto = kProtoUDP;
  } else {
    return Bad("unknown gso type");
  }
  if (h.gsoSize == 0) return Bad("gso size 0");
  return l;
}

}  // namespace

rt::Result<VnetHdr> VnetHdr::Parse(std::span<const uint8_t> b) {
  if (b.size() < kVnetHdrLen) return rt::Errorf("short virtio header: %d bytes", b.size());
  VnetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  std::memcpy(&h.hdrLen, b.data() + 2, 2);
  std::memcpy(&h.gsoSize, b.data() + 4, 2);
  std::memcpy(&h.csumStart, b.data() + 6, 2);
  std::memcpy(&h.csumOffset, b.data() + 8, 2);
  return h;
}

void VnetHdr::Put(uint8_t* out) const {
  out[0] = flags;
  out[1] = gsoType;
  std::memcpy(out + 2, &hdrLen, 2);
  std::memcpy(out + 4, &gsoSize, 2);
  std::memcpy(out + 6, &csumStart, 2);
  std::memcpy(out + 8, &csumOffset, 2);
}

uint32_t Sum(std::span<const uint8_t> b, uint32_t sum) {
  // The ones'-complement sum does not depend on byte order: add native words, fold, and swap
  // the bytes once at the end (RFC 1071).
  const uint8_t* p = b.data();
  size_t n = b.size();
  uint64_t acc = 0;
  while (n > 0) {
    // Pieces of an even length leave every byte in its half of a 16-bit word.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, checksum::kMaxBytes));
    const uint64_t s = checksum::Words(p, piece);
    acc += s;
    acc += acc < s;
    p += piece;
    n -= piece;
  }
  uint32_t folded = static_cast<uint32_t>(acc) + static_cast<uint32_t>(acc >> 32);
  if (folded < static_cast<uint32_t>(acc)) ++folded;
  uint16_t s16 = Fold(folded);
  if constexpr (std::endian::native == std::endian::little) {
    s16 = static_cast<uint16_t>((s16 >> 8) | (s16 << 8));
  }
  uint64_t total = uint64_t{sum} + s16;
  return static_cast<uint32_t>((total & 0xffffffffu) + (total >> 32));
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t PseudoSum(std::span<const uint8_t> ip, uint8_t proto, size_t len) {
  uint32_t s = proto;
  s += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  if ((ip[0] >> 4) == 6) return Sum(ip.subspan(8, 32), s);
  return Sum(ip.subspan(12, 8), s);
}

rt::Result<size_t> SegmentCount(const VnetHdr& h, std::span<const uint8_t> pkt) {
  auto l = Inspect(h, pkt);
  if (!l) return l.error();
  if ((h.gsoType & ~kGsoECN) == kGsoNone) return 1;
  const size_t payload = pkt.size() - l->hdrs;
  return std::max<size_t>(1, (payload + h.gsoSize - 1) / h.gsoSize);
}

rt::Result<size_t> Segment(const VnetHdr& h, std::span<const uint8_t> pkt,
                           std::span<const std::span<uint8_t>> out, std::span<size_t> lens) {
  auto lay = Inspect(h, pkt);
  if (!lay) return lay.error();
  const Layout& l = *lay;
  if ((h.gsoType & ~kGsoECN) == kGsoNone) {
    if (out.empty() || lens.empty()) return rt::Errorf("need %d slots, have %d", 1, 0);
    if (out[0].size() < pkt.size()) return rt::NewError("slot too small");
    uint8_t* o = out[0].data();
    std::memcpy(o, pkt.data(), pkt.size());
    if (h.flags & kFlagNeedsCsum) {
      // The field holds the pseudo-header sum: summing from csum_start over it completes it.
      const uint16_t c =
          static_cast<uint16_t>(~Fold(Sum({o + h.csumStart, pkt.size() - h.csumStart})));
      Put16(o + h.csumStart + h.csumOffset, c == 0 ? 0xffff : c);
    }
    lens[0] = pkt.size();
    return 1;
  }
  const size_t payload = pkt.size() - l.hdrs;
  const size_t n = std::max<size_t>(1, (payload + h.gsoSize - 1) / h.gsoSize);
  if (n > out.size() || n > lens.size()) {
    return rt::Errorf("need %d slots, have %d", n, std::min(out.size(), lens.size()));
  }
  const bool tcp = l.proto == kProtoTCP;
  const uint16_t id0 = l.v6 ? 0 : Get16(pkt.data() + 4);
  // What the segments' checksums share is summed once: the pseudo-header without its length and
  // the IPv4 header without its length, ID and checksum. Neither sum can be 0 (the protocol,
  // the version), so adding the rest per segment folds to what summing it all would.
  const uint32_t pseudo = Fold(PseudoSum(pkt, l.proto, 0));
  const uint32_t ipFixed =
      l.v6 ? 0 : Fold(Sum(pkt.subspan(12, l.l4 - 12), Sum(pkt.subspan(6, 4), Sum(pkt.first(2)))));
  const uint32_t seq0 = tcp ? Get32(pkt.data() + l.l4 + 4) : 0;
  const uint8_t flags0 = tcp ? pkt[l.l4 + 13] : 0;
  size_t off = l.hdrs;
  for (size_t i = 0; i < n; ++i) {
    const size_t chunk = std::min<size_t>(h.gsoSize, pkt.size() - off);
    const size_t len = l.hdrs + chunk;
    if (out[i].size() < len) return rt::NewError("slot too small");
    uint8_t* o = out[i].data();
    std::memcpy(o, pkt.data(), l.hdrs);
    std::memcpy(o + l.hdrs, pkt.data() + off, chunk);
    off += chunk;
    if (l.v6) {
      Put16(o + 4, static_cast<uint16_t>(len - 40));
    } else {
      const uint16_t id = static_cast<uint16_t>(id0 + i);
      Put16(o + 2, static_cast<uint16_t>(len));
      Put16(o + 4, id);
      Put16(o + 10, static_cast<uint16_t>(~Fold(ipFixed + static_cast<uint32_t>(len) + id)));
    }
    uint8_t* t = o + l.l4;
    const size_t l4len = len - l.l4;
    size_t csumAt;
    if (tcp) {
      Put32(t + 4, seq0 + static_cast<uint32_t>(i * h.gsoSize));
      uint8_t f = flags0;
      if (i + 1 < n) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) f &= static_cast<uint8_t>(~kTcpCwr);
      t[13] = f;
      csumAt = 16;
    } else {
      Put16(t + 4, static_cast<uint16_t>(l4len));
      csumAt = 6;
    }
    Put16(t + csumAt, 0);
    uint16_t c =
        static_cast<uint16_t>(~Fold(Sum({t, l4len}, pseudo + static_cast<uint32_t>(l4len))));
    if (!tcp && c == 0) c = 0xffff;  // UDP: 0 would mean "no checksum"
    Put16(t + csumAt, c);
    lens[i] = len;
  }
  return n;
}

// ---- Coalescer ----

Coalescer::Coalescer(size_t maxPackets) : max_(maxPackets) {
  groups_.reserve(maxPackets);
  pkts_.reserve(maxPackets);
  iov_.resize(kMaxSegs);
}

void Coalescer::Reset() {
  groups_.clear();
  pkts_.clear();
}

bool Coalescer::Add(std::span<uint8_t> pkt) {
  if (pkts_.size() >= max_) return false;
  const uint32_t idx = static_cast<uint32_t>(pkts_.size());
  pkts_.push_back({pkt, UINT32_MAX});
  Group g;
  g.first = pkt;
  g.head = g.tail = idx;
  g.count = 1;

  // Only plain TCP over IPv4 without options or IPv6 without extension headers is merged.
  size_t ipHdr = 0, len = 0;
  bool v6 = false;
  if (pkt.size() >= 20 && (pkt[0] >> 4) == 4 && (pkt[0] & 0x0f) == 5 && pkt[9] == kProtoTCP &&
      (Get16(pkt.data() + 6) & 0x3fff) == 0) {
    ipHdr = 20;
    len = Get16(pkt.data() + 2);
  } else if (pkt.size() >= 40 && (pkt[0] >> 4) == 6 && pkt[6] == kProtoTCP) {
    ipHdr = 40;
    len = size_t{Get16(pkt.data() + 4)} + 40;
    v6 = true;
  }
  size_t tcpHdr = 0;
  if (ipHdr && len <= pkt.size() && len >= ipHdr + 20) {
    tcpHdr = static_cast<size_t>(pkt[ipHdr + 12] >> 4) * 4;
    if (tcpHdr < 20 || ipHdr + tcpHdr > len) tcpHdr = 0;
  }
  if (tcpHdr == 0) {
    groups_.push_back(g);  // not mergeable TCP: passed through
    return true;
  }
  const uint8_t flags = pkt[ipHdr + 13];
  const size_t payload = len - ipHdr - tcpHdr;
  std::span<uint8_t> ip = pkt.first(len);
  const bool candidate =
      payload > 0 && (flags & ~kTcpPsh) == kTcpAck &&
      Fold(Sum(ip.subspan(ipHdr), PseudoSum(ip, kProtoTCP, len - ipHdr))) == 0xffff;

  // The newest output of the same flow, if it is among the last few.
  const size_t addrOff = v6 ? 8 : 12, addrLen = v6 ? 32 : 8;
  for (size_t k = groups_.size(), seen = 0; k-- > 0 && seen < kFlowWindow; ++seen) {
    Group& o = groups_[k];
    if (!o.tcp || o.v6 != v6 || o.ipHdr != ipHdr) continue;
    if (std::memcmp(o.first.data() + addrOff, pkt.data() + addrOff, addrLen) != 0 ||
        std::memcmp(o.first.data() + ipHdr, pkt.data() + ipHdr, 4) != 0) {
      continue;
    }
    if (candidate && !o.closed && TryMerge(o, ip, ipHdr, tcpHdr, len)) {
      pkts_.pop_back();
      pkts_.push_back({ip.subspan(ipHdr + tcpHdr), UINT32_MAX});
      pkts_[o.tail].next = idx;
      o.tail = idx;
      ++o.count;
      return true;
    }
    o.closed = true;  // whatever comes of this flow later must follow this packet
    break;
  }
  g.tcp = true;
  g.v6 = v6;
  g.ipHdr = static_cast<uint16_t>(ipHdr);
  g.tcpHdr = static_cast<uint16_t>(tcpHdr);
  g.segSize = static_cast<uint16_t>(payload);
  g.nextSeq = Get32(pkt.data() + ipHdr + 4) + static_cast<uint32_t>(payload);
  g.total = len;
  g.psh = (flags & kTcpPsh) != 0;
  g.closed = !candidate || g.psh;
  groups_.push_back(g);
  return true;
}

bool Coalescer::TryMerge(Group& g, std::span<uint8_t> ip, size_t ipHdr, size_t tcpHdr, size_t len) {
  const uint8_t* a = g.first.data();
  const uint8_t* b = ip.data();
  const size_t payload = len - ipHdr - tcpHdr;
  if (tcpHdr != g.tcpHdr || payload > g.segSize || g.count >= kMaxSegs ||
      g.total + payload > kMaxMerged || Get32(b + ipHdr + 4) != g.nextSeq) {
    return false;
  }
  if (g.v6) {
    if (std::memcmp(a, b, 4) != 0 || a[7] != b[7]) return false;  // class, flow label, hops
  } else if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0xe0) != (b[6] & 0xe0)) {
    return false;  // TOS, TTL, DF
  }
  const uint8_t* ta = a + ipHdr;
  const uint8_t* tb = b + ipHdr;
  // ACK number, data offset, window and options as the kernel's GRO compares them; PSH may
  // differ (it ends the merged packet).
  if (std::memcmp(ta + 8, tb + 8, 5) != 0 || (ta[13] | kTcpPsh) != (tb[13] | kTcpPsh) ||
      std::memcmp(ta + 14, tb + 14, 2) != 0 || std::memcmp(ta + 20, tb + 20, tcpHdr - 20) != 0) {
    return false;
  }
  g.nextSeq += static_cast<uint32_t>(payload);
  g.total += payload;
  if (tb[13] & kTcpPsh) g.psh = true;
  if (payload < g.segSize || g.psh) g.closed = true;
  return true;
}

Coalescer::Output Coalescer::Finish(size_t i) {
  Group& g = groups_[i];
  Output out;
  if (g.count == 1) {
    iov_[0] = {g.first.data(), g.first.size()};
    out.iov = {iov_.data(), 1};
    return out;
  }
  uint8_t* ip = g.first.data();
  const size_t l4len = g.total - g.ipHdr;
  if (g.v6) {
    Put16(ip + 4, static_cast<uint16_t>(g.total - 40));
  } else {
    Put16(ip + 2, static_cast<uint16_t>(g.total));
    IPv4HeaderChecksum(ip, g.ipHdr);
  }
  uint8_t* t = ip + g.ipHdr;
  if (g.psh) t[13] |= kTcpPsh;
  // Left partial, as a NIC's GRO hands it up: the kernel finishes it over the whole packet.
  Put16(t + 16, Fold(PseudoSum({ip, g.total}, kProtoTCP, l4len)));
  out.hdr.flags = kFlagNeedsCsum;
  out.hdr.gsoType = g.v6 ? kGsoTCPv6 : kGsoTCPv4;
  out.hdr.hdrLen = static_cast<uint16_t>(g.ipHdr + g.tcpHdr);
  out.hdr.gsoSize = g.segSize;
  out.hdr.csumStart = g.ipHdr;
  out.hdr.csumOffset = 16;
  size_t n = 0;
  iov_[n++] = {ip, size_t{g.ipHdr} + g.tcpHdr + g.segSize};
  for (uint32_t k = pkts_[g.head].next; k != UINT32_MAX; k = pkts_[k].next) {
    iov_[n++] = {pkts_[k].bytes.data(), pkts_[k].bytes.size()};
  }
  out.iov = {iov_.data(), n};
  return out;
}

}  // namespace tunnel::esp::offload
