// Tiny IP/UDP packet builders and readers for adapter tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <span>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "tunnel/network/adapter.h"

namespace tunnel::network::testing {

inline uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
inline uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// A UDP datagram in an IPv4 or IPv6 packet (both addresses of one family), checksums filled.
inline std::vector<uint8_t> UdpPacket(const netaddr::Addr& src, uint16_t sport,
                                      const netaddr::Addr& dst, uint16_t dport,
                                      const std::vector<uint8_t>& payload) {
  const bool v4 = src.Is4();
  const size_t ih = v4 ? 20 : 40;
  const size_t ulen = 8 + payload.size();
  std::vector<uint8_t> b(ih + ulen, 0);
  auto s = src.AsSlice(), d = dst.AsSlice();
  if (v4) {
    b[0] = 0x45;
    Put16(b, 2, uint16_t(ih + ulen));
    b[8] = 64;
    b[9] = 17;
    std::copy(s.begin(), s.end(), b.begin() + 12);
    std::copy(d.begin(), d.end(), b.begin() + 16);
    Put16(b, 10, Fold(SumWords(b.data(), 20)));
  } else {
    b[0] = 0x60;
    Put16(b, 4, uint16_t(ulen));
    b[6] = 17;
    b[7] = 64;
    std::copy(s.begin(), s.end(), b.begin() + 8);
    std::copy(d.begin(), d.end(), b.begin() + 24);
  }
  Put16(b, ih, sport);
  Put16(b, ih + 2, dport);
  Put16(b, ih + 4, uint16_t(ulen));
  std::copy(payload.begin(), payload.end(), b.begin() + ih + 8);
  // Pseudo-header: addresses, protocol, length.
  uint32_t sum = SumWords(s.data(), s.size());
  sum = SumWords(d.data(), d.size(), sum);
  sum += 17 + uint32_t(ulen);
  sum = SumWords(b.data() + ih, ulen, sum);
  uint16_t c = Fold(sum);
  Put16(b, ih + 6, c == 0 ? 0xffff : c);
  return b;
}

// The destination address of an IPv4 or IPv6 packet, or the invalid address.
inline netaddr::Addr PacketDst(const uint8_t* p, size_t n) {
  if (n >= 20 && (p[0] >> 4) == 4) {
    return netaddr::AddrFromSlice(std::span<const uint8_t>(p + 16, 4));
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    return netaddr::AddrFromSlice(std::span<const uint8_t>(p + 24, 16));
  }
  return {};
}

// Reads one packet, closing the adapter (and failing) when none comes within 10 s.
inline rt::Result<size_t> ReadWithin(TunnelInterface& tun, std::span<uint8_t> buf) {
  auto f = std::async(std::launch::async, [&] { return tun.Read(buf); });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no packet within 10 s";
    tun.Close();
  }
  return f.get();
}

// Reads until a packet for `dst` comes out (the stack may send others, such as IPv6 reports).
inline rt::Result<std::vector<uint8_t>> ReadPacketTo(TunnelInterface& tun, const netaddr::Addr& dst,
                                                     size_t buf_len = 65536) {
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> buf(buf_len);
    auto n = ReadWithin(tun, buf);
    if (!n) return n.error();
    buf.resize(*n);
    if (PacketDst(buf.data(), buf.size()) == dst) return buf;
  }
  return rt::NewError("no packet to the address");
}

}  // namespace tunnel::network::testing
