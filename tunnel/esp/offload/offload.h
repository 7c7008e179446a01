// Packet offloads of the tunnel's fast path, done in user space: what the kernel's GSO and GRO
// would do for a NIC, done for the TUN device.
//
// With IFF_VNET_HDR and TUNSETOFFLOAD the kernel hands the TUN reader TCP (TSO) and UDP (USO)
// packets of up to 64 KiB with a virtio_net_hdr in front, checksums left partial; `Segment`
// turns each into MTU-sized packets with complete checksums, as a NIC would put them on the wire,
// so the gateway sees nothing but ordinary IP packets. In the other direction `Coalescer` merges
// consecutive TCP segments of one flow from a received batch into one large packet with a
// virtio_net_hdr, so the kernel runs its TCP stack once per 64 KiB instead of once per segment.
//
// Layout of the virtio_net_hdr as the TUN device uses it (10 bytes, native byte order):
//   0 flags (NEEDS_CSUM: the checksum at csum_start + csum_offset holds only the pseudo-header
//     sum), 1 gso_type (NONE, TCPV4, TCPV6, UDP_L4; ECN bit), 2 hdr_len, 4 gso_size,
//   6 csum_start, 8 csum_offset.
//
// Bad input: every length and offset in a header read from the device is checked against the
// packet; a packet that does not add up is refused with an error and nothing is written past the
// caller's buffers.
//
// Allocation and threading: nothing here allocates per packet; a `Coalescer` is used by one
// thread and keeps references to the caller's packets until `Flush`.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/rt/error.h"

namespace tunnel::esp::offload {

inline constexpr size_t kVnetHdrLen = 10;

// gso_type values (linux/virtio_net.h; UDP_L4 is missing from older headers).
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoTCPv6 = 4;
inline constexpr uint8_t kGsoUDPL4 = 5;
inline constexpr uint8_t kGsoECN = 0x80;
inline constexpr uint8_t kFlagNeedsCsum = 1;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  // Error "short virtio header: %d bytes" when fewer than kVnetHdrLen bytes.
  static rt::Result<VnetHdr> Parse(std::span<const uint8_t> b);
  void Put(uint8_t* out) const;
};

// The ones'-complement sum of `b` added to `sum` (not folded).
uint32_t Sum(std::span<const uint8_t> b, uint32_t sum = 0);
// Folds a sum to 16 bits (not complemented).
uint16_t Fold(uint32_t sum);
// The pseudo-header sum of an IPv4 or IPv6 packet `ip` (addresses taken from it) for a transport
// segment of `len` bytes of protocol `proto`.
uint32_t PseudoSum(std::span<const uint8_t> ip, uint8_t proto, size_t len);

// The number of packets `Segment` makes of `pkt`, after checking the header against it.
// Errors: "bad gso packet: %s" with what does not add up.
rt::Result<size_t> SegmentCount(const VnetHdr& h, std::span<const uint8_t> pkt);

// Splits `pkt` (without its virtio header) into complete IP packets, one per slot of `out`, and
// stores each packet's length in `lens`. Packets without GSO are copied to out[0] with their
// checksum completed when NEEDS_CSUM says so. TCP segments carry consecutive sequence numbers,
// FIN and PSH only on the last and CWR only on the first; IPv4 IDs count up from the original's.
// Errors: those of SegmentCount, "need %d slots, have %d", "slot too small".
rt::Result<size_t> Segment(const VnetHdr& h, std::span<const uint8_t> pkt,
                           std::span<const std::span<uint8_t>> out, std::span<size_t> lens);

// Merges TCP segments of one flow that follow each other without a gap into one packet with a
// TSO virtio header, the way the kernel's GRO does: same addresses, ports, ACK number, header
// and options, only ACK (PSH allowed on the last), equal sizes except a shorter last one, valid
// checksums, at most 64 KiB. Anything else is passed through as it came, in order within its
// flow; packets of different flows are never merged.
class Coalescer {
 public:
  // One output packet: its virtio header and its bytes as a gather list. A single packet keeps
  // its original span (trailing bytes after the IP length included); a merged one starts with
  // the first segment, its header rewritten, followed by the others' payloads.
  struct Output {
    VnetHdr hdr;
    std::span<const iovec> iov;
  };

  // `maxPackets`: how many packets may be added between flushes.
  explicit Coalescer(size_t maxPackets);

  // Adds one packet; its bytes must stay in place until Flush, which may rewrite its headers.
  // False when `maxPackets` were already added (flush first).
  bool Add(std::span<uint8_t> pkt);
  size_t Pending() const { return groups_.size(); }

  // Calls emit(const Output&) for every output packet, then forgets them all.
  template <class F>
  void Flush(F&& emit) {
    for (size_t i = 0; i < groups_.size(); ++i) emit(Finish(i));
    Reset();
  }

 private:
  struct Group {
    std::span<uint8_t> first;                // the whole first packet as added
    uint32_t head = 0, tail = 0, count = 0;  // indices into pkts_
    bool tcp = false, closed = true, v6 = false;
    uint16_t ipHdr = 0, tcpHdr = 0, segSize = 0;
    uint32_t nextSeq = 0;
    size_t total = 0;  // bytes of the merged packet
    bool psh = false;
  };
  Output Finish(size_t i);
  void Reset();
  bool TryMerge(Group& g, std::span<uint8_t> pkt, size_t ipHdr, size_t tcpHdr, size_t len);

  // The packets added, each group's chained through `next` in arrival order.
  struct Pkt {
    std::span<uint8_t> bytes;  // from the IP header; a merged follower contributes its payload
    uint32_t next = UINT32_MAX;
  };
  size_t max_;
  std::vector<Group> groups_;
  std::vector<Pkt> pkts_;
  std::vector<iovec> iov_;  // the gather list of the output being emitted
};

}  // namespace tunnel::esp::offload
