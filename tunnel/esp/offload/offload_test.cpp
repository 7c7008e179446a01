// Segmentation and coalescing against packets that the test builds on its own: every expected
// packet comes from `Build`, which computes checksums word by word without the library.
#include "tunnel/esp/offload/offload.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <numeric>
#include <random>

#include "tunnel/esp/offload/checksum.h"

namespace tunnel::esp::offload {
namespace {

// These are bits of byte 13 of the TCP header, so tests can OR them together and clear one with a
// mask.
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// Returns the folded one's-complement sum of `pseudo` followed by `n` bytes at `p`, not inverted;
// callers that need a checksum invert it. `pseudo` must have an even length, or the words of `p`
// would pair up wrongly; the callers here pass 0, 12 or 40 bytes. `p` may be null when `n` is 0.
// The 32-bit sum has room for 65537 words of 0xffff, far more than a packet holds.
uint16_t RefSum(const std::vector<uint8_t>& pseudo, const uint8_t* p, size_t n) {
  uint32_t s = 0;
  std::vector<uint8_t> all(pseudo);
  all.insert(all.end(), p, p + n);
  // An odd last byte counts as the high half of a word: a trailing 0xab adds 0xab00.
  if (all.size() % 2) all.push_back(0);
  for (size_t i = 0; i < all.size(); i += 2) s += (all[i] << 8) | all[i + 1];
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// The defaults describe a bare TCP ACK over IPv4. Tests name only the fields that differ, and
// designated initializers must follow declaration order, so moving a field here breaks them.
struct Pkt {
  bool v6 = false;
  bool udp = false;
  uint32_t seq = 1000;
  uint32_t ack = 77;
  uint8_t flags = kAck;
  uint16_t id = 300;
  uint16_t sport = 40000, dport = 5201;
  uint8_t srcLast = 1;
  std::vector<uint8_t> opts{};  // TCP options, a multiple of 4
  std::vector<uint8_t> payload{};
};

// `kFull` gives a finished packet as it appears on the wire; `kPartial` leaves the TCP or UDP
// checksum for someone else to complete.
enum class Csum { kFull, kPartial };

// An IPv4 (20-byte header, DF) or IPv6 packet with a TCP or UDP segment.
std::vector<uint8_t> Build(const Pkt& k, Csum mode = Csum::kFull) {
  const size_t ip = k.v6 ? 40 : 20;
  const size_t l4h = k.udp ? 8 : 20 + k.opts.size();
  const size_t l4len = l4h + k.payload.size();
  // The zero fill matters: both checksum fields must read as 0 while the sums over them are taken.
  std::vector<uint8_t> p(ip + l4len, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
  };
  const uint8_t proto = k.udp ? 17 : 6;
  std::vector<uint8_t> pseudo;
  if (k.v6) {
    p[0] = 0x60;
    // The IPv6 length leaves out the 40-byte IP header, while the IPv4 total length below counts
    // its header too.
    put16(4, l4len);
    p[6] = proto;
    p[7] = 64;
    // Only the last source byte varies, so changing `srcLast` alone is enough to make a different
    // flow.
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = k.srcLast;
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(l4len >> 8),
                                 static_cast<uint8_t>(l4len), 0, 0, 0, proto});
  } else {
    p[0] = 0x45;
    put16(2, p.size());
    put16(4, k.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = proto;
    p[12] = 10, p[13] = 1, p[14] = 1, p[15] = k.srcLast;
    p[16] = 10, p[17] = 2, p[18] = 2, p[19] = 3;
    // This comes after every other IPv4 header field is set and while bytes 10 and 11 are still 0.
    // Summing the finished header, checksum included, then folds to 0xffff, which a coalescing
    // test below relies on.
    put16(10, static_cast<uint16_t>(~RefSum({}, p.data(), 20)));
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(),
                  {0, proto, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len)});
  }
  // `t` points into `p`, so `p` must not be resized from here on.
  uint8_t* t = p.data() + ip;
  put16(ip, k.sport);
  put16(ip + 2, k.dport);
  size_t csumAt;
  if (k.udp) {
    put16(ip + 4, l4len);
    csumAt = ip + 6;
  } else {
    put16(ip + 4, k.seq >> 16);
    put16(ip + 6, k.seq & 0xffff);
    put16(ip + 8, k.ack >> 16);
    put16(ip + 10, k.ack & 0xffff);
    // The upper four bits hold the header length in 4-byte words: 12 bytes of options make 32
    // bytes, so 8 words and a byte of 0x80.
    t[12] = static_cast<uint8_t>((l4h / 4) << 4);
    t[13] = k.flags;
    put16(ip + 14, 502);
    std::copy(k.opts.begin(), k.opts.end(), t + 20);
    csumAt = ip + 16;
  }
  std::copy(k.payload.begin(), k.payload.end(), t + l4h);
  // The partial value is the pseudo-header sum, folded but not inverted. Whoever completes it sums
  // the segment with this field included, so the pseudo-header enters the result without being
  // needed again.
  if (mode == Csum::kPartial) {
    put16(csumAt, RefSum(pseudo, nullptr, 0));  // what a TSO packet from the kernel carries
  } else {
    // The ports, header fields, options and payload must all be in place by now, with the checksum
    // field itself still 0.
    uint16_t c = static_cast<uint16_t>(~RefSum(pseudo, t, l4len));
    // In UDP a checksum of 0 means that none was computed, so a result of 0 is sent as 0xffff, its
    // equal in one's-complement arithmetic.
    if (k.udp && c == 0) c = 0xffff;
    put16(csumAt, c);
  }
  return p;
}

// Makes a payload whose bytes step by 7 modulo 256; seed 3 gives 3, 10, 17. As 7 is odd, no value
// repeats within 256 bytes, so a segment cut a few bytes off does not compare equal.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Clamps the end but not the start, so `off` must not exceed `v.size()`. From 4000 bytes, offset
// 2720 and length 1360 give the last 1280.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t off, size_t n) {
  return {v.begin() + off, v.begin() + std::min(v.size(), off + n)};
}

// Output buffers in the shape `Segment` takes: `spans` views the storage in `mem`, and `lens`
// receives the length written to each. The views stay valid because `mem` is not resized after
// construction; a copied `Slots` would still view the original's buffers.
struct Slots {
  explicit Slots(size_t n, size_t size = 2048) : mem(n, std::vector<uint8_t>(size)), lens(n) {
    for (auto& m : mem) spans.emplace_back(m);
  }
  std::vector<uint8_t> Got(size_t i) const { return {mem[i].begin(), mem[i].begin() + lens[i]}; }
  std::vector<std::vector<uint8_t>> mem;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> lens;
};

// Describes `k` as one large packet to be cut into segments of `mss` payload bytes. `csumStart` is
// where the TCP or UDP header begins, `csumOffset` where the checksum sits within it, and `hdrLen`
// covers all headers: 40 for IPv4 and TCP without options.
VnetHdr Gso(const Pkt& k, uint16_t mss) {
  VnetHdr h;
  h.flags = kFlagNeedsCsum;
  // TCP has a type for each IP version, while UDP has one for both.
  h.gsoType = k.udp ? kGsoUDPL4 : (k.v6 ? kGsoTCPv6 : kGsoTCPv4);
  h.csumStart = k.v6 ? 40 : 20;
  h.csumOffset = k.udp ? 6 : 16;
  h.hdrLen = static_cast<uint16_t>(h.csumStart + (k.udp ? 8 : 20 + k.opts.size()));
  h.gsoSize = mss;
  return h;
}

// What `Sum` returns, a 16-bit word at a time in network order: the folded sum of the bytes
// (0 only when they are all 0), then added to `carried` with the carry brought around.
uint32_t RefSumCarried(const uint8_t* p, size_t n, uint32_t carried) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; i += 2) s += (p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  // For example, 0xffffffff carried plus a sum of 1 is 0x100000000, which comes back as 1. One
  // round is enough, since `s` is at most 0xffff and the second addition cannot carry again.
  const uint64_t t = uint64_t{carried} + s;
  return static_cast<uint32_t>((t & 0xffffffff) + (t >> 32));
}

// Every length up to past an MTU, at every alignment of the first byte, over random bytes and
// over the two fills where a fold can go wrong: all ones (the largest words, the most carries)
// and all zeros (0, never 0xffff).
TEST(Sum, MatchesTheWordByWordSumOnEveryKernel) {
  std::mt19937 rng(7);
  // The largest offset, 7, plus the longest length, 2048, reaches byte 2055, so every read stays
  // inside 2100 bytes.
  std::vector<uint8_t> random(2100);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> ones(2100, 0xff), zeros(2100, 0);
  const std::vector<const std::vector<uint8_t>*> fills{&random, &ones, &zeros};
  for (const auto& k : checksum::Kernels()) {
    SCOPED_TRACE(k.name);
    for (const auto* fill : fills) {
      for (size_t off = 0; off < 8; ++off) {
        for (size_t n = 0; n <= 2048; ++n) {
          const uint8_t* p = fill->data() + off;
          // A kernel's exact word sum, folded and in network order, is the byte-pair sum.
          uint64_t w = k.fn(p, n);
          while (w >> 16) w = (w & 0xffff) + (w >> 16);
          uint16_t got = static_cast<uint16_t>(w);
          // A kernel adds words in the machine's own byte order. Swapping the bytes of a folded
          // one's-complement sum gives the sum of the swapped words, so one swap at the end is
          // enough.
          if constexpr (std::endian::native == std::endian::little) {
            got = static_cast<uint16_t>((got >> 8) | (got << 8));
          }
          ASSERT_EQ(got, RefSumCarried(p, n, 0)) << "offset " << off << " length " << n;
        }
      }
    }
  }
}

// Starting at `data() + 1` shifts the data off the vector's own alignment, and 1499 then reaches
// exactly its end. The carried values sit around the 16-bit and 32-bit edges: 0xffffffff plus the
// folded 0xffff of the all-ones buffer must wrap to 0xffff.
TEST(Sum, AddsTheCarriedSum) {
  std::mt19937 rng(11);
  std::vector<uint8_t> b(1500);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> ones(64, 0xff);
  for (uint32_t carried : {0u, 1u, 0xffffu, 0x12345u, 0xfffffffeu, 0xffffffffu}) {
    for (size_t n : {0, 1, 2, 33, 1360, 1499}) {
      EXPECT_EQ(Sum({b.data() + 1, n}, carried), RefSumCarried(b.data() + 1, n, carried))
          << "carried " << carried << " length " << n;
    }
    EXPECT_EQ(Sum(ones, carried), RefSumCarried(ones.data(), ones.size(), carried));
  }
}

// In the initializer 60 is the 40-byte IPv6 header plus 20 bytes of TCP, and the last two values
// place the checksum at 40 + 16. Nine bytes are one short of the two single-byte and four 16-bit
// fields.
TEST(VnetHdr, RoundTripsAndRefusesShortInput) {
  VnetHdr h{1, kGsoTCPv6, 60, 1400, 40, 16};
  uint8_t b[kVnetHdrLen];
  h.Put(b);
  auto back = VnetHdr::Parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->gsoType, kGsoTCPv6);
  EXPECT_EQ(back->gsoSize, 1400);
  EXPECT_EQ(back->csumStart, 40);
  EXPECT_FALSE(VnetHdr::Parse(std::span<const uint8_t>(b, 9)));
}

// A large packet as the TUN device hands it out becomes exactly the packets a sender would have
// put on the wire one by one.
TEST(Segment, SplitsLikeTheWire) {
  struct Case {
    const char* name;
    bool v6, udp;
    size_t payload;
    uint16_t mss;
    std::vector<uint8_t> opts;
    uint8_t flags;
  };
  // Twelve bytes of options raise the data offset from 5 words to 8, and each segment must repeat
  // them ahead of its own payload.
  const std::vector<uint8_t> ts = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  const Case cases[] = {
      {"v4 tcp, short last", false, false, 4000, 1360, {}, kAck | kPsh | kFin | kCwr},
      {"v4 tcp, exact multiple, options", false, false, 2 * 1348, 1348, ts, kAck | kPsh},
      {"v6 tcp, short last", true, false, 3001, 1340, ts, kAck | kPsh | kCwr},
      {"v6 tcp, one segment", true, false, 100, 1340, {}, kAck},
      {"v4 udp", false, true, 3000, 1372, {}, 0},
      {"v6 udp, one byte last", true, true, 2 * 1352 + 1, 1352, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt big{
        .v6 = c.v6, .udp = c.udp, .flags = c.flags, .opts = c.opts, .payload = Bytes(c.payload, 3)};
    const auto in = Build(big, Csum::kPartial);
    const VnetHdr h = Gso(big, c.mss);
    // Rounds up: 4000 bytes at 1360 make 3 segments, 2696 at 1348 exactly 2, and 2705 at 1352 make
    // 3 with a single byte in the last.
    const size_t want = (c.payload + c.mss - 1) / c.mss;
    // A refused packet turns into 0 here, which cannot equal `want`, as every case has at least
    // one segment.
    ASSERT_EQ(SegmentCount(h, in).value_or(0), want);
    // The two spare slots let a surplus segment show up as a wrong count instead of a refusal for
    // lack of room.
    Slots s(want + 2);
    auto n = Segment(h, in, s.spans, s.lens);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_EQ(*n, want);
    for (size_t i = 0; i < want; ++i) {
      Pkt seg = big;
      seg.payload = Slice(big.payload, i * c.mss, c.mss);
      // Each segment's sequence number moves on by the payload before it: the third one of the
      // first case has 1000 + 2720 = 3720. `Build` ignores this for UDP, and ignores `id` for
      // IPv6.
      seg.seq = big.seq + static_cast<uint32_t>(i * c.mss);
      seg.id = static_cast<uint16_t>(big.id + i);
      seg.flags = c.flags;
      // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR is
      // kept by the first alone. A packet that makes one segment keeps all its flags.
      if (i + 1 < want) seg.flags &= ~(kFin | kPsh);
      if (i > 0) seg.flags &= ~kCwr;
      // Comparing whole packets covers the lengths, IDs and both checksums as well as the payload.
      EXPECT_EQ(s.Got(i), Build(seg)) << "segment " << i;
    }
  }
}

TEST(Segment, CompletesThePartialChecksumOfAPlainPacket) {
  for (bool udp : {false, true}) {
    Pkt k{.udp = udp, .payload = Bytes(333, 9)};
    VnetHdr h = Gso(k, 0);
    // With no GSO type the packet is not split, so the GSO size of 0 does no harm and the checksum
    // is the only thing left to do. The payload of 333 bytes also makes the summed length odd.
    h.gsoType = kGsoNone;
    Slots s(1);
    auto n = Segment(h, Build(k, Csum::kPartial), s.spans, s.lens);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(s.Got(0), Build(k));
    // Without NEEDS_CSUM the packet goes through untouched.
    h.flags = 0;
    const auto full = Build(k);
    ASSERT_TRUE(Segment(h, full, s.spans, s.lens));
    EXPECT_EQ(s.Got(0), full);
  }
}

// Whatever the device's header claims, a packet that does not add up is refused, and nothing is
// written past the slots.
TEST(Segment, RefusesWhatDoesNotAddUp) {
  // Left alone, this packet makes 3 segments of at most 1440 bytes, which fit 8 slots of 2048. So
  // each case below fails because of its own change.
  Pkt k{.payload = Bytes(3000, 1)};
  const auto good = Build(k, Csum::kPartial);
  struct Case {
    const char* name;
    std::function<void(VnetHdr&, std::vector<uint8_t>&)> mangle;
    size_t slots = 8;
    size_t slotSize = 2048;
  };
  const Case cases[] = {
      {"gso size 0", [](VnetHdr& h, auto&) { h.gsoSize = 0; }},
      {"unknown gso type", [](VnetHdr& h, auto&) { h.gsoType = 3; }},
      {"v6 type on v4", [](VnetHdr& h, auto&) { h.gsoType = kGsoTCPv6; }},
      {"csum start past the end", [](VnetHdr& h, auto&) { h.csumStart = 60000; }},
      {"csum start inside the IP header", [](VnetHdr& h, auto&) { h.csumStart = 10; }},
      {"TCP checksum offset", [](VnetHdr& h, auto&) { h.csumOffset = 6; }},
      {"TCP data offset past the end",
       [](VnetHdr&, auto& p) {
         // Byte 32 is the TCP data offset, 12 bytes past the 20-byte IP header. 0xf0 claims 15
         // words, or 60 bytes, where only 25 remain.
         p.resize(45);
         p[32] = 0xf0;
       }},
      {"truncated IP header", [](VnetHdr&, auto& p) { p.resize(12); }},
      {"IPv4 header length past the end",
       [](VnetHdr&, auto& p) {
         // The low half of the first byte now claims an IP header of 15 words, 60 bytes, in a
         // packet of 30.
         p.resize(30);
         p[0] = 0x4f;
       }},
      {"not IP", [](VnetHdr&, auto& p) { p[0] = 0x15; }},
      {"UDP type on TCP",
       [](VnetHdr& h, auto&) {
         // The checksum offset is changed to the one UDP uses, so that the mismatch of type and
         // protocol is what has to be noticed.
         h.gsoType = kGsoUDPL4;
         h.csumOffset = 6;
       }},
      {"empty", [](VnetHdr&, auto& p) { p.clear(); }},
      {"more segments than slots", [](VnetHdr& h, auto&) { h.gsoSize = 100; }},
      {"slot too small", [](VnetHdr&, auto&) {}, 8, 500},
      {"plain packet, checksum offset past the end",
       [](VnetHdr& h, auto&) {
         // The checksum would lie at 20 + 4000, beyond the 3040 bytes of the packet, so a packet
         // that is not split needs the bounds check too.
         h.gsoType = kGsoNone;
         h.csumOffset = 4000;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VnetHdr h = Gso(k, 1400);
    auto p = good;
    c.mangle(h, p);
    // Each buffer has 16 bytes more than `Segment` is told of. They start as 0, so a nonzero byte
    // found there afterwards was written past the slot.
    Slots s(c.slots, c.slotSize + 16);
    for (auto& sp : s.spans) sp = sp.first(c.slotSize);
    auto n = Segment(h, p, s.spans, s.lens);
    EXPECT_FALSE(n);
    for (auto& m : s.mem) {
      for (size_t i = c.slotSize; i < m.size(); ++i) ASSERT_EQ(m[i], 0) << "written past a slot";
    }
  }
}

// Headers and packets mangled at random (a fixed seed, so a failure repeats): whatever the
// device hands over, Segment and the Coalescer stay inside the buffers they were given, which the
// sanitizer builds check byte by byte.
TEST(Offload, MangledInputStaysInsideItsBuffers) {
  std::mt19937 rng(2024);
  Pkt k4{.opts = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 5}, .payload = Bytes(3000, 1)};
  Pkt k6{.v6 = true, .udp = true, .payload = Bytes(2000, 2)};
  const std::vector<std::vector<uint8_t>> bases = {Build(k4, Csum::kPartial),
                                                   Build(k6, Csum::kPartial)};
  const VnetHdr hdrs[] = {Gso(k4, 1000), Gso(k6, 700)};
  Slots s(16, 1600);
  for (int iter = 0; iter < 20000; ++iter) {
    const size_t which = rng() % 2;
    auto p = bases[which];
    VnetHdr h = hdrs[which];
    // Runs one to four times, so changes to the packet and to the header can combine.
    for (int m = rng() % 4; m >= 0; --m) {
      switch (rng() % 6) {
        case 0:
          p[rng() % p.size()] = static_cast<uint8_t>(rng());
          break;
        case 1:
          // The new size lies between 0 and the present one, so this only shortens the packet.
          p.resize(rng() % (p.size() + 1));
          break;
        case 2:
          h.gsoSize = static_cast<uint16_t>(rng());
          break;
        case 3:
          // Small values keep the checksum start near the headers; the full 16-bit range would
          // mostly land past the end and exercise just that one check.
          h.csumStart = static_cast<uint16_t>(rng() % 80);
          break;
        case 4:
          h.csumOffset = static_cast<uint16_t>(rng() % 40);
          break;
        case 5:
          h.gsoType = static_cast<uint8_t>(rng() % 6);
          break;
      }
      // An empty packet ends the mangling, because the byte change above takes a remainder by
      // `p.size()`, which must not be 0.
      if (p.empty()) break;
    }
    auto n = Segment(h, p, s.spans, s.lens);
    // Both outcomes are acceptable for mangled input; only a success makes promises about the
    // count and the lengths.
    if (n) {
      ASSERT_LE(*n, s.spans.size());
      for (size_t i = 0; i < *n; ++i) ASSERT_LE(s.lens[i], s.spans[i].size());
    }
    // The same bytes as received packets: the Coalescer reads headers it cannot trust either.
    Coalescer c(8);
    // The three copies have storage of their own and outlive the flush, since the outputs point
    // into the packets that were added.
    std::vector<std::vector<uint8_t>> pkts = {p, p, p};
    for (auto& q : pkts) c.Add(q);
    c.Flush([&](const Coalescer::Output& o) {
      for (const iovec& io : o.iov) {
        auto* b = static_cast<const uint8_t*>(io.iov_base);
        bool inside = false;
        // A piece must lie wholly within one packet; one that begins in a packet and runs past its
        // end is not inside.
        for (auto& q : pkts) inside |= b >= q.data() && b + io.iov_len <= q.data() + q.size();
        ASSERT_TRUE(inside);
      }
    });
  }
}

// ---- Coalescing ----

std::vector<uint8_t> Join(const Coalescer::Output& o) {
  // Puts the pieces together in order. The virtio header is not among them; it stays in `o.hdr`.
  std::vector<uint8_t> v;
  for (const iovec& io : o.iov) {
    auto* b = static_cast<const uint8_t*>(io.iov_base);
    v.insert(v.end(), b, b + io.iov_len);
  }
  return v;
}

// The checksum completed as the virtio header says, the way the kernel would.
std::vector<uint8_t> Complete(const Coalescer::Output& o) {
  auto v = Join(o);
  if (o.hdr.flags & kFlagNeedsCsum) {
    const size_t at = o.hdr.csumStart + o.hdr.csumOffset;
    // The sum starts at the TCP header and includes the checksum field, which already holds the
    // pseudo-header sum, so the pseudo argument is empty. For IPv4 the result goes to 20 + 16 =
    // 36.
    uint16_t c =
        static_cast<uint16_t>(~RefSum({}, v.data() + o.hdr.csumStart, v.size() - o.hdr.csumStart));
    v[at] = static_cast<uint8_t>(c >> 8);
    v[at + 1] = static_cast<uint8_t>(c);
  }
  return v;
}

// One direction of a connection: `base` has the headers its segments share, and `base.seq` is the
// sequence number of `data[0]`. Segments cut with `Seg` at adjoining offsets therefore have
// adjoining sequence numbers.
struct Flow {
  Pkt base;
  std::vector<uint8_t> data;
  // The segment of bytes [off, off+n) of this flow's stream.
  std::vector<uint8_t> Seg(size_t off, size_t n, uint8_t flags = kAck, uint16_t id = 300) const {
    Pkt k = base;
    k.id = id;
    k.seq = base.seq + static_cast<uint32_t>(off);
    k.payload = Slice(data, off, n);
    k.flags = flags;
    return Build(k);
  }
};

// Adds all packets, flushes once and returns the outputs, with their completed bytes appended to
// `joined` in the same order. `c` must have room for every packet, and `pkts` must outlive the
// outputs, whose pieces point into it.
std::vector<Coalescer::Output> CoalesceAll(Coalescer& c, std::vector<std::vector<uint8_t>>& pkts,
                                           std::vector<std::vector<uint8_t>>* joined) {
  for (auto& p : pkts) EXPECT_TRUE(c.Add(p));
  std::vector<Coalescer::Output> outs;
  c.Flush([&](const Coalescer::Output& o) {
    outs.push_back(o);
    joined->push_back(Complete(o));
  });
  return outs;
}

TEST(Coalescer, MergesOneFlowIntoWhatTheSenderWrote) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Flow f{{.v6 = v6, .opts = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 5}}, Bytes(5000, 4)};
    const size_t mss = 1300;
    std::vector<std::vector<uint8_t>> in;
    // 5000 bytes at 1300 give three full segments and one of 1100. Only the last has PSH, and the
    // IDs count up from 300, as `Segment` would number them.
    for (size_t off = 0; off < f.data.size(); off += mss) {
      in.push_back(f.Seg(off, mss, off + mss >= f.data.size() ? kAck | kPsh : kAck,
                         static_cast<uint16_t>(300 + in.size())));
    }
    // Copied before the trailer is added, because neither the merged packet nor the segments cut
    // from it may contain those four bytes.
    const auto sent = in;
    in.back().insert(in.back().end(), {1, 2, 2, 4});  // an ESP trailer after the IP length
    Coalescer c(64);
    std::vector<std::vector<uint8_t>> got;
    auto outs = CoalesceAll(c, in, &got);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].hdr.gsoType, v6 ? kGsoTCPv6 : kGsoTCPv4);
    EXPECT_EQ(outs[0].hdr.gsoSize, mss);
    EXPECT_EQ(outs[0].hdr.csumStart, v6 ? 40 : 20);
    // The expected packet keeps the first segment's sequence number and ID, but has the PSH flag
    // of the last.
    Pkt whole = f.base;
    whole.payload = f.data;
    whole.flags = kAck | kPsh;
    EXPECT_EQ(got[0], Build(whole));

    // And the kernel's segmentation of it gives back what came in.
    uint8_t hb[kVnetHdrLen];
    outs[0].hdr.Put(hb);
    Slots s(8);
    auto raw = Join(outs[0]);
    auto n = Segment(*VnetHdr::Parse(hb), raw, s.spans, s.lens);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, in.size());
    for (size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(s.Got(i), sent[i]) << i;
    }
  }
}

// Which packets end up together: each case lists its packets and the number of segments in each
// output, in order.
TEST(Coalescer, MergesOnlyWhatMayBeMerged) {
  // `b`, `c6` and `other` each differ from `a` in one respect: source port, IP version or source
  // address. Their sequence numbers are the same, so those cannot keep the flows apart.
  Flow a{{}, Bytes(20000, 1)};
  Flow b{{.sport = 40001}, Bytes(20000, 2)};
  Flow c6{{.v6 = true}, Bytes(20000, 3)};
  Flow other{{.srcLast = 9}, Bytes(20000, 4)};
  auto withAck = [&](size_t off, uint32_t ack) {
    Flow g = a;
    g.base.ack = ack;
    return g.Seg(off, 1000);
  };
  auto badCsum = [&](size_t off) {
    auto p = a.Seg(off, 1000);
    // Byte 30 is in the TCP acknowledgment number, so the IPv4 header checksum still holds while
    // the TCP one no longer does.
    p[30] ^= 1;
    return p;
  };
  auto udp = [&] {
    Pkt k{.udp = true, .payload = Bytes(100, 1)};
    return Build(k);
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<size_t> segs;
  };
  std::vector<Case> cases = {
      {"interleaved flows stay apart",
       {a.Seg(0, 1000), b.Seg(0, 1000), a.Seg(1000, 1000), b.Seg(1000, 1000), c6.Seg(0, 1000),
        c6.Seg(1000, 1000), other.Seg(0, 1000), other.Seg(1000, 1000)},
       {2, 2, 2, 2}},
      {"a gap in the sequence", {a.Seg(0, 1000), a.Seg(2000, 1000), a.Seg(3000, 1000)}, {1, 2}},
      {"a repeated segment", {a.Seg(0, 1000), a.Seg(1000, 1000), a.Seg(1000, 1000)}, {2, 1}},
      {"a short segment ends it", {a.Seg(0, 1000), a.Seg(1000, 500), a.Seg(1500, 1000)}, {2, 1}},
      {"a longer segment is not taken", {a.Seg(0, 500), a.Seg(500, 1000)}, {1, 1}},
      {"PSH ends it", {a.Seg(0, 1000, kAck | kPsh), a.Seg(1000, 1000)}, {1, 1}},
      {"FIN is never merged", {a.Seg(0, 1000), a.Seg(1000, 1000, kAck | kFin)}, {1, 1}},
      {"another ACK number", {a.Seg(0, 1000), withAck(1000, 78)}, {1, 1}},
      {"a bad checksum passes through alone",
       {a.Seg(0, 1000), badCsum(1000), a.Seg(2000, 1000)},
       {1, 1, 1}},
      {"a pure ACK and a UDP packet pass through",
       {a.Seg(0, 0), udp(), a.Seg(0, 1000), a.Seg(1000, 1000)},
       {1, 1, 2}},
      {"64 segments at most", {}, {}},
  };
  // Fills in the case left empty above, which must therefore stay last in the list. Seventy
  // adjoining segments should leave as one output of 64 and one of 6.
  for (size_t i = 0; i < 70; ++i) cases.back().pkts.push_back(a.Seg(i * 100, 100));
  cases.back().segs = {64, 6};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coalescer co(128);
    std::vector<std::vector<uint8_t>> got;
    auto outs = CoalesceAll(co, c.pkts, &got);
    std::vector<size_t> segs;
    // Each packet contributes one piece, the first with its headers, so the number of pieces is
    // the number of segments merged.
    for (auto& o : outs) segs.push_back(o.iov.size());
    EXPECT_EQ(segs, c.segs);
    // Single packets leave exactly as they came; merged ones carry a valid header checksum.
    for (size_t i = 0; i < outs.size(); ++i) {
      if (outs[i].iov.size() == 1) {
        EXPECT_EQ(outs[i].hdr.gsoType, kGsoNone);
        EXPECT_EQ(outs[i].hdr.flags, 0);
      } else if ((got[i][0] >> 4) == 4) {
        // Merging changes the IPv4 total length, so the header checksum has to be computed anew; a
        // correct header sums to 0xffff with its checksum included. IPv6 has no such checksum.
        EXPECT_EQ(RefSum({}, got[i].data(), 20), 0xffff);
      }
    }
  }
}

// Capacity counts the packets added, not the outputs: the first two merge into a single output and
// still fill a coalescer of 2. After the flush the refused packet can be offered again.
TEST(Coalescer, RefusesMoreThanItsCapacityUntilFlushed) {
  Flow a{{}, Bytes(4000, 1)};
  auto p0 = a.Seg(0, 1000), p1 = a.Seg(1000, 1000), p2 = a.Seg(2000, 1000);
  Coalescer c(2);
  EXPECT_TRUE(c.Add(p0));
  EXPECT_TRUE(c.Add(p1));
  EXPECT_FALSE(c.Add(p2));
  int n = 0;
  c.Flush([&](const Coalescer::Output&) { ++n; });
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(c.Add(p2));
}

}  // namespace
}  // namespace tunnel::esp::offload
